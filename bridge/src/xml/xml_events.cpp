/*
 * Runs expat over a document in memory and passes element starts, ends and text to an XmlEvents
 * handler. The expat callbacks share one State, which gathers text from a start tag up to the next
 * tag and delivers it before that tag's own event. After each event the handler is asked whether
 * it is done; once it is, parsing stops and counts as a success, whatever follows.
 */
#include "bridge/src/xml/xml_events.h"

#include <expat.h>

#include <memory>
#include <random>
#include <string>

#include "bridge/src/core/environment.h"

namespace tolvo::bridge::xml {
namespace {

unsigned long hash_salt() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Zero tells expat that no salt was given, so it is drawn again.
  unsigned long salt = 0;
  while (salt == 0) salt = static_cast<unsigned long>(rng());
  return salt;
}

struct ParserFree {
  void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};

// The parser is created without namespace handling, so prefixes stay in the names: "s3:Error"
// becomes "Error" here.
std::string_view local_name(const XML_Char* qname) {
  std::string_view n(qname);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

struct State {
  XML_Parser parser = nullptr;
  XmlEvents* handler = nullptr;
  std::string current;  // element whose text is being gathered
  std::string text;
  bool capturing = false;
  bool stopped = false;

  // Only text before the first child is delivered. If element a holds x, a child b and then y, the
  // handler hears x for a; y is dropped because capturing stays off after b ends.
  void flush_text() {
    if (!capturing) return;
    capturing = false;
    if (!trim_xml_space(text).empty()) handler->on_text(current, text);
    text.clear();
  }
  void check_done() {
    if (!stopped && handler->done()) {
      stopped = true;
      // XML_FALSE makes the stop final, so XML_Parse returns an error that read_xml_events must
      // not treat as one. Expat may still make a few callbacks afterwards, hence the stopped
      // checks.
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
  auto* s = static_cast<State*>(data);
  if (s->stopped) return;
  s->flush_text();
  s->check_done();
  if (s->stopped) return;
  const std::string_view local = local_name(name);
  s->handler->on_start(local);
  s->current.assign(local);
  s->text.clear();
  s->capturing = true;
  s->check_done();
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* s = static_cast<State*>(data);
  if (s->stopped) return;
  s->flush_text();
  s->check_done();
  if (s->stopped) return;
  s->handler->on_end(local_name(name));
  s->check_done();
}

void XMLCALL on_chars(void* data, const XML_Char* chars, int len) {
  auto* s = static_cast<State*>(data);
  // Expat may split one run of text over several calls, and the characters have no terminator.
  if (s->capturing && !s->stopped) s->text.append(chars, static_cast<std::size_t>(len));
}

}  // namespace

std::string_view trim_xml_space(std::string_view text) noexcept {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_ws(text[b])) ++b;
  while (e > b && is_ws(text[e - 1])) --e;
  return text.substr(b, e - b);
}

common::Status read_xml_events(std::string_view xml, XmlEvents& handler) {
  // expat reads its debug variables from the environment when it creates a
  // parser, and draws its hash salt (reading another one) unless given one.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(
      core::with_environment_locked([] { return XML_ParserCreate("UTF-8"); }));
  if (!parser) return core::general(common::Code::kInternal, "out of memory");
  XML_SetHashSalt(parser.get(), hash_salt());
  State state;
  state.parser = parser.get();
  state.handler = &handler;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_chars);

  // Feed in pieces that fit expat's int length.
  constexpr std::size_t kPiece = std::size_t{1} << 24;
  std::size_t pos = 0;
  // The body runs at least once, so an empty document still reaches expat as a final piece and
  // fails as having no element. A document of 40,000,000 bytes goes in as two pieces of 16,777,216
  // and a final one of 6,445,568.
  do {
    const std::size_t n = std::min(kPiece, xml.size() - pos);
    const bool final = pos + n == xml.size();
    const XML_Status st =
        XML_Parse(parser.get(), xml.data() + pos, static_cast<int>(n), final ? 1 : 0);
    if (st == XML_STATUS_SUSPENDED || state.stopped) return {};
    if (st == XML_STATUS_ERROR) {
      if (XML_GetErrorCode(parser.get()) == XML_ERROR_ABORTED) return {};
      return core::general(common::Code::kDataLoss,
                           std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                               std::to_string(XML_GetCurrentLineNumber(parser.get())) + " column " +
                               std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1));
    }
    pos += n;
  } while (pos < xml.size());
  return {};
}

// Blank elements raise no text event, so an empty element of this name is passed over for a later
// one with text. The parse status is dropped: a malformed document gives nullopt unless the match
// came before the error.
std::optional<std::string> parse_first_xml_tag(std::string_view xml, std::string_view name) {
  struct Finder : XmlEvents {
    std::string_view wanted;
    std::optional<std::string> found;
    void on_start(std::string_view) override {}
    void on_end(std::string_view) override {}
    void on_text(std::string_view local, std::string_view text) override {
      if (!found && local == wanted) found = std::string(trim_xml_space(text));
    }
    bool done() const override { return found.has_value(); }
  } finder;
  finder.wanted = name;
  (void)read_xml_events(xml, finder);
  return finder.found;
}

}  // namespace tolvo::bridge::xml
