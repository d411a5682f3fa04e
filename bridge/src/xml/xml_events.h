// A small event reader over expat for the storage's XML answers: start and
// end tags by local name (namespace prefixes dropped) and the trimmed text of
// an element, taken only while that element's start tag is the last tag seen.
// Object keys are exact in S3, so the text is handed over untrimmed as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge::xml {

class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  virtual void on_start(std::string_view local_name) = 0;
  virtual void on_end(std::string_view local_name) = 0;
  // Character data of the element (CDATA included, references resolved), as
  // written: callers that want it trimmed use trim_xml_space. Called only when
  // the text is not all XML white space, before the next tag.
  virtual void on_text(std::string_view local_name, std::string_view raw_text) = 0;
  // Checked after every event; true ends the reading early (not an error).
  [[nodiscard]] virtual bool done() const { return false; }
};

// Trims space, tab, carriage return and line feed (XML's white space).
[[nodiscard]] std::string_view trim_xml_space(std::string_view text) noexcept;

// Runs the whole text through the handler. A syntax error fails with the
// reader's description and position (never with a piece of the text).
[[nodiscard]] common::Status read_xml_events(std::string_view xml, XmlEvents& handler);

// Text of the first element with the given local name (case-sensitive) that
// has text; nothing at the end of the document or on a syntax error.
[[nodiscard]] std::optional<std::string> parse_first_xml_tag(std::string_view xml,
                                                             std::string_view name);

}  // namespace tolvo::bridge::xml
