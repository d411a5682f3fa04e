// Finds the name of an XML document's root element as the body streams in.
// Storage answers a server-side copy with 200 first and may still put an
// <Error> document in the body, so the body has to be looked at.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tolvo::helper::transfer {

class XmlRootSniffer {
 public:
  XmlRootSniffer();
  ~XmlRootSniffer();
  XmlRootSniffer(const XmlRootSniffer&) = delete;
  XmlRootSniffer& operator=(const XmlRootSniffer&) = delete;

  // Feeds the next bytes; cheap once the root has been seen or the text has
  // proved not to be XML.
  void feed(std::span<const char> bytes);
  // The root element's local name (any "prefix:" removed), once seen.
  [[nodiscard]] const std::optional<std::string>& root() const { return root_; }

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::optional<std::string> root_;
  bool done_ = false;
  bool started_ = false;
};

}  // namespace tolvo::helper::transfer
