// libxml2's SAX2 reader building the generic mapping of xml_map.h.
#include "xml_map.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <mutex>
#include <vector>

#include "request.h"

namespace jorvane::dravik::validator {
namespace {

using nlohmann::json;

// Builds nested JSON from libxml2's SAX2 callbacks in one pass. DecodeXMLMap keeps a State on its
// own stack and hangs it on the parser context, from where each callback fetches it. A start tag
// pushes a Frame, text gathers in the top Frame, and an end tag pops it and files its value in the
// parent's object or, for the outermost element, in the root. A callback that refuses the document
// records why and stops the parser, and that reason wins over libxml2's own error.
struct Frame {
  std::string name;
  json object = json::object();
  std::string text;
  bool structured = false;  // has children or attributes
};

// The stack holds the elements still open, outermost first; an empty refusal means nothing was
// refused.
struct State {
  xmlParserCtxtPtr ctxt = nullptr;
  std::vector<Frame> stack;
  json root = json::object();
  std::string refusal;
};

State* state_of(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  return static_cast<State*>(ctxt->_private);
}

// The first reason is kept, so a later callback cannot replace it.
void refuse(void* ctx, std::string why) {
  State* s = state_of(ctx);
  if (s->refusal.empty()) s->refusal = std::move(why);
  xmlStopParser(s->ctxt);
}

// Values filed here are texts or objects, never arrays, so an array found under a name can only
// come from earlier repeats. For values a, b, c under one name the entry goes from a to [a, b] to
// [a, b, c].
void add_child(json& object, const std::string& name, json value) {
  auto it = object.find(name);
  if (it == object.end()) {
    object[name] = std::move(value);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    json list = json::array({std::move(*it), std::move(value)});
    *it = std::move(list);
  }
}

void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
              int nb_attributes, int, const xmlChar** attributes) {
  State* s = state_of(ctx);
  // Checked before the push: with 255 elements open the 256th is still taken, the 257th is
  // refused.
  if (s->stack.size() >= kMaxXMLDepth) {
    refuse(ctx, "nesting deeper than " + std::to_string(kMaxXMLDepth) + " levels");
    return;
  }
  if (!s->stack.empty()) s->stack.back().structured = true;
  Frame& f = s->stack.emplace_back();
  f.name = reinterpret_cast<const char*>(localname);
  // attributes: localname, prefix, URI, value, end per attribute
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar** a = attributes + i * 5;
    // The value is not null-terminated, so its length comes from the end pointer.
    std::string value(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
    add_child(f.object, "-" + std::string(reinterpret_cast<const char*>(a[0])), std::move(value));
    f.structured = true;
  }
}

void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  State* s = state_of(ctx);
  if (s->stack.empty()) return;
  Frame f = std::move(s->stack.back());
  s->stack.pop_back();
  // Trimming waits for the end tag, since trimming each piece would lose spaces inside the text.
  std::string_view text = Trim(f.text);
  json value;
  if (f.structured) {
    // "#text" cannot clash with a child or an attribute: XML names hold no "#", and attribute keys
    // start with "-".
    if (!text.empty()) f.object["#text"] = std::string(text);
    value = std::move(f.object);
  } else {
    value = std::string(text);
  }
  // The frame is already popped, so back() is the parent here.
  add_child(s->stack.empty() ? s->root : s->stack.back().object, f.name, std::move(value));
}

// The parser may deliver one text in several calls, hence the append; text outside any element is
// dropped.
void on_text(void* ctx, const xmlChar* ch, int len) {
  State* s = state_of(ctx);
  if (!s->stack.empty()) s->stack.back().text.append(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
}

void on_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  refuse(ctx, "document type declarations are not accepted");
}

xmlEntityPtr on_entity(void* ctx, const xmlChar* name) {
  // The predefined entities (&lt; and the like) are resolved by the parser
  // itself; any other name is refused.
  if (xmlEntityPtr predefined = xmlGetPredefinedEntity(name)) return predefined;
  refuse(ctx, "entity references are not accepted");
  return nullptr;
}

void on_message(void*, const char*, ...) {}
void on_structured(void*, xmlErrorPtr) {}

}  // namespace

svc::Result<json> DecodeXMLMap(std::string_view document) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  // xmlParseChunk takes its length as an int, so a larger size would not survive the cast below.
  if (document.size() > static_cast<size_t>(INT_MAX)) return svc::Error("the document is too large");

  xmlSAXHandler sax{};
  // Without this magic number libxml2 ignores the namespace-aware element callbacks.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  sax.cdataBlock = on_text;
  sax.internalSubset = on_doctype;
  sax.externalSubset = on_doctype;
  sax.getEntity = on_entity;
  sax.getParameterEntity = on_entity;
  sax.warning = on_message;
  sax.error = on_message;
  sax.fatalError = on_message;
  sax.serror = on_structured;

  State state;
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(
      xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr), &xmlFreeParserCtxt);
  if (!ctxt) return svc::Error("cannot start the XML reader");
  // The context was created without any data, so no callback can run before the state is attached.
  state.ctxt = ctxt.get();
  ctxt->_private = &state;
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  // The final 1 marks the end of input, so an element left open is reported as an error.
  int rc = xmlParseChunk(ctxt.get(), document.data(), static_cast<int>(document.size()), 1);
  if (!state.refusal.empty()) return svc::Error(state.refusal);
  if (rc != 0 || !ctxt->wellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt.get());
    std::string msg = e != nullptr && e->message != nullptr ? std::string(Trim(e->message)) : "not well-formed";
    return svc::Error("XML: " + msg);
  }
  return std::move(state.root);
}

}  // namespace jorvane::dravik::validator
