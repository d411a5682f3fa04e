/*
 * Streams a body through an expat parser until the first start tag, whose name is the result.
 * feed() hands over each piece, on_start() stores the name through the context pair and stops the
 * parser, and that stop reaches feed() as a failed status. done_ then makes later calls return
 * early.
 */
#include "helper/src/transfer/xml_root.h"

#include <expat.h>

#include <climits>
#include <string_view>

namespace tolvo::helper::transfer {

struct XmlRootSniffer::Parser {
  XML_Parser handle = nullptr;
  ~Parser() {
    if (handle != nullptr) XML_ParserFree(handle);
  }
};

namespace {

void on_start(void* user, const XML_Char* name, const XML_Char**) noexcept {
  auto* self = static_cast<std::pair<XML_Parser, std::optional<std::string>*>*>(user);
  try {
    std::string_view n(name);
    // "a:Error" becomes "Error"; a name without a colon is kept whole.
    if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    *self->second = std::string(n);
  } catch (...) {
    // Leaves the root unknown.
  }
  // XML_FALSE makes the stop final, so XML_Parse reports an error and feed() sets done_.
  XML_StopParser(self->first, XML_FALSE);
}

}  // namespace

XmlRootSniffer::XmlRootSniffer() : parser_(std::make_unique<Parser>()) {
  parser_->handle = XML_ParserCreate(nullptr);
  if (parser_->handle == nullptr) done_ = true;
}

XmlRootSniffer::~XmlRootSniffer() = default;

void XmlRootSniffer::feed(std::span<const char> bytes) {
  // Storage may pad a long-running answer with white space before the XML
  // declaration, which a strict parser would refuse.
  while (!started_ && !bytes.empty() &&
         (bytes.front() == ' ' || bytes.front() == '\t' || bytes.front() == '\r' || bytes.front() == '\n')) {
    bytes = bytes.subspan(1);
  }
  if (done_ || bytes.empty()) return;
  started_ = true;
  // The pair lives on this call's stack, so the user data must be set anew on each feed().
  std::pair<XML_Parser, std::optional<std::string>*> ctx{parser_->handle, &root_};
  XML_SetUserData(parser_->handle, &ctx);
  XML_SetStartElementHandler(parser_->handle, &on_start);
  while (!bytes.empty() && !done_) {
    // XML_Parse takes an int length, so a longer piece goes in several parts.
    const std::size_t n = std::min<std::size_t>(bytes.size(), INT_MAX);
    if (XML_Parse(parser_->handle, bytes.data(), static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) done_ = true;
    bytes = bytes.subspan(n);
  }
  if (root_) done_ = true;
}

}  // namespace tolvo::helper::transfer
