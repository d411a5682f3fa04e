/*
 * Answers both kinds of request at once without showing anything: a file request counts as
 * cancelled and a question as No.
 */
#include "platform/dialogs/dialogs.h"

namespace tolvo::platform::dialogs {
namespace {

class UnavailableDialogs final : public Dialogs {
 public:
  std::optional<std::string> pick_file(const std::string&) override { return std::nullopt; }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
};

}  // namespace

std::unique_ptr<Dialogs> make_unavailable_dialogs() { return std::make_unique<UnavailableDialogs>(); }

}  // namespace tolvo::platform::dialogs
