// Byte progress of a transfer, from the bridge's callback back to the
// progress object that the framework shows for it.
//
// The bridge calls braskProgressCallback on the transfer's own thread, keyed
// by the token the extension chose for that transfer. The update is applied
// on the main thread only: the transfer thread hands it to the main queue and
// waits until the main thread has applied it, so the host must keep the main
// queue running while transfers may report (main_queue_pump.h).
//
// Calling order for one transfer: make the token (a UUID's uuidString),
// installCallbackIfNeeded(), registerProgress(), the transfer with the token,
// unregister() when it has ended, whether it succeeded or not.
//
// `lock` guards the token table and the installed flag; it is held for one
// lookup, insertion, removal or the installation, never while a progress
// object changes and never across a transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fileprovider/ns_progress.h"

namespace tolvo::extension {

class ProgressBridge {
 public:
  ProgressBridge() = delete;

  // A report for a token that is not registered (its transfer has ended)
  // changes nothing. Any thread; returns once the main thread applied it.
  static void update(std::string_view token, std::uint64_t completed, std::uint64_t total);
  // Hands braskProgressCallback to the bridge, once per process.
  static void installCallbackIfNeeded();
  // register(token:progress:); a new entry under an existing token replaces it.
  static void registerProgress(const std::string& token, std::shared_ptr<platform::fileprovider::NSProgress> progress);
  // Nothing happens for an empty or unknown token.
  static void unregister(const std::string& token);
};

// The bridge's ProgressCallback: a null, empty or non-UTF-8 token is ignored.
extern "C" void braskProgressCallback(const char* token, std::uint64_t completed, std::uint64_t total);

}  // namespace tolvo::extension
