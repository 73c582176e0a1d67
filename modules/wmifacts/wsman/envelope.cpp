#include "wmifacts/wsman/envelope.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "wmifacts/wsman/crypto.h"

namespace wsman {

namespace {

constexpr const char* kSoap = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char* kEnumeration = "http://schemas.xmlsoap.org/ws/2004/09/enumeration";
constexpr const char* kWsman = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd";
constexpr const char* kMsWsman = "http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd";
constexpr const char* kXsi = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kFault = "http://schemas.microsoft.com/wbem/wsman/1/wsmanfault";
constexpr std::string_view kResourceUri = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/*";
constexpr std::string_view kWqlDialect = "http://schemas.microsoft.com/wbem/wsman/1/WQL";

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string envelope(const RequestHeader& h, std::string_view action, std::string_view body) {
  std::string s;
  s.reserve(1400 + body.size());
  s += "<s:Envelope xmlns:s=\"";
  s += kSoap;
  s += "\" xmlns:a=\"";
  s += kAddressing;
  s += "\" xmlns:n=\"";
  s += kEnumeration;
  s += "\" xmlns:w=\"";
  s += kWsman;
  s += "\" xmlns:p=\"";
  s += kMsWsman;
  s += "\"><s:Header><a:To>" + escape(h.to) + "</a:To>";
  s += "<w:ResourceURI s:mustUnderstand=\"true\">" + std::string(kResourceUri) + "</w:ResourceURI>";
  s += "<a:ReplyTo><a:Address s:mustUnderstand=\"true\">"
       "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>";
  s += "<a:Action s:mustUnderstand=\"true\">" + std::string(kEnumeration) + "/" + std::string(action) +
       "</a:Action>";
  s += "<w:MaxEnvelopeSize s:mustUnderstand=\"true\">" + std::to_string(kMaxEnvelopeSize) + "</w:MaxEnvelopeSize>";
  s += "<a:MessageID>" + escape(h.messageId) + "</a:MessageID>";
  s += "<w:Locale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>";
  s += "<p:DataLocale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>";
  s += "<w:OperationTimeout>" + std::string(kOperationTimeout) + "</w:OperationTimeout>";
  s += "</s:Header><s:Body>";
  s += body;
  s += "</s:Body></s:Envelope>";
  return s;
}

// libxml2 reports through the context's handlers; the probe's output is its contract, so nothing
// reaches a stream.
void quiet(void*, const char*, ...) {}
void quietStructured(void*, xmlErrorPtr) {}

void refuseDtd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  *static_cast<bool*>(c->_private) = true;
  xmlStopParser(c);
}

struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

// A document, or null with why in `why`.
Doc parse(std::string_view xml, std::string& why) {
  why = "reply is not well-formed XML";
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  if (xml.empty() || xml.size() > INT_MAX) return nullptr;
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(xml.data(), static_cast<int>(xml.size()));
  if (!ctxt) return nullptr;
  bool sawDtd = false;
  ctxt->_private = &sawDtd;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ctxt->sax->internalSubset = refuseDtd;
  ctxt->sax->externalSubset = refuseDtd;
  ctxt->sax->error = quiet;
  ctxt->sax->warning = quiet;
  ctxt->sax->serror = quietStructured;
  ctxt->vctxt.error = quiet;
  ctxt->vctxt.warning = quiet;
  xmlParseDocument(ctxt);
  Doc doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  bool ok = ctxt->wellFormed && !sawDtd;
  if (sawDtd) why = "reply carries a DTD";
  xmlFreeParserCtxt(ctxt);
  if (!ok) return nullptr;
  return doc;
}

bool is(const xmlNode* n, const char* ns, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         xmlStrEqual(n->ns->href, reinterpret_cast<const xmlChar*>(ns)) &&
         xmlStrEqual(n->name, reinterpret_cast<const xmlChar*>(local));
}

bool hasLocalName(const xmlNode* n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, reinterpret_cast<const xmlChar*>(local));
}

const xmlNode* child(const xmlNode* parent, const char* ns, const char* local) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (is(c, ns, local)) return c;
  return nullptr;
}

const xmlNode* firstElement(const xmlNode* parent) {
  for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  return nullptr;
}

// The text of a node and everything inside it.
std::string textOf(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_ELEMENT_NODE) {
      out += textOf(c);
    }
  }
  return out;
}

// Only the node's own text, not its elements'.
std::string ownText(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      out += reinterpret_cast<const char*>(c->content);
  return out;
}

const xmlNode* findDeep(const xmlNode* n, const char* ns, const char* local) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (is(c, ns, local)) return c;
    if (const xmlNode* d = findDeep(c, ns, local)) return d;
  }
  return nullptr;
}

const xmlNode* findDeepLocal(const xmlNode* n, const char* local) {
  for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (hasLocalName(c, local)) return c;
    if (const xmlNode* d = findDeepLocal(c, local)) return d;
  }
  return nullptr;
}

bool isNil(const xmlNode* n) {
  xmlChar* v = xmlGetNsProp(n, reinterpret_cast<const xmlChar*>("nil"), reinterpret_cast<const xmlChar*>(kXsi));
  if (!v) return false;
  std::string s = reinterpret_cast<const char*>(v);
  xmlFree(v);
  s = std::string(common::trimSpace(s));
  return s == "true" || s == "1";
}

// WS-Management drops a property's CIM type: a negative number reads as the 32-bit integer COM
// delivers for it (64-bit values come as texts both ways, and are never negative in our classes).
std::optional<int32_t> negative32(std::string_view t) {
  if (t.size() < 2 || t.size() > 11 || t[0] != '-') return std::nullopt;
  int64_t v = 0;
  for (char c : t.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 2147483648) return std::nullopt;
  return static_cast<int32_t>(-v);
}

// One property element as the COM client would deliver it.
wmifacts::WmiValue propertyValue(const xmlNode* n) {
  if (isNil(n)) return std::monostate{};
  const xmlNode* inner = firstElement(n);
  if (!inner) {
    std::string t = textOf(n);
    if (auto v = negative32(t)) return wmifacts::WmiInt{*v, 32};
    return t;
  }
  if (hasLocalName(inner, "Datetime")) return isoToWmiTime(common::trimSpace(textOf(inner)));
  return wmifacts::WmiOther{"object"};
}

Item readItem(const xmlNode* element) {
  Item item;
  std::map<std::string, size_t, std::less<>> where;
  for (const xmlNode* c = element->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string name = reinterpret_cast<const char*>(c->name);
    wmifacts::WmiValue v = propertyValue(c);
    auto it = where.find(name);
    if (it == where.end()) {
      where.emplace(name, item.properties.size());
      item.properties.emplace_back(std::move(name), std::move(v));
      continue;
    }
    // A repeated element is an array: its members in document order.
    wmifacts::WmiValue& have = item.properties[it->second].second;
    auto* text = std::get_if<std::string>(&v);
    if (auto* first = std::get_if<std::string>(&have); first && text) {
      have = std::vector<std::string>{*first, *text};
    } else if (auto* list = std::get_if<std::vector<std::string>>(&have); list && text) {
      list->push_back(*text);
    } else {
      have = wmifacts::WmiOther{"array of mixed values"};
    }
  }
  return item;
}

std::string faultReason(const xmlNode* fault) {
  const xmlNode* detail = child(fault, kSoap, "Detail");
  if (const xmlNode* provider = findDeep(detail, kFault, "ProviderFault")) {
    if (const xmlNode* inner = findDeep(provider, kFault, "Message")) {
      std::string t = faultText(textOf(inner));
      if (!t.empty()) return t;
    }
    std::string own = faultText(ownText(provider));
    if (!own.empty()) return own;
    if (const xmlNode* d = findDeepLocal(provider, "Description")) {
      std::string t = faultText(textOf(d));
      if (!t.empty()) return t;
    }
  }
  if (const xmlNode* m = findDeep(detail, kFault, "Message")) {
    std::string t = faultText(textOf(m));
    if (!t.empty()) return t;
  }
  if (const xmlNode* text = child(child(fault, kSoap, "Reason"), kSoap, "Text")) {
    std::string t = faultText(textOf(text));
    if (!t.empty()) return t;
  }
  const xmlNode* code = child(fault, kSoap, "Code");
  const xmlNode* sub = child(child(code, kSoap, "Subcode"), kSoap, "Value");
  std::string t = faultText(textOf(sub ? sub : child(code, kSoap, "Value")));
  return t.empty() ? "SOAP fault without a reason" : t;
}

// The envelope's body, or why there is none to read.
std::variant<const xmlNode*, ReplyFailure> body(const Doc& doc, const std::string& parseError) {
  auto notEnvelope = [](std::string why) { return ReplyFailure{ReplyError::kNotEnvelope, std::move(why)}; };
  if (!doc) return notEnvelope(parseError);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is(root, kSoap, "Envelope")) return notEnvelope("reply is not a SOAP 1.2 envelope");
  const xmlNode* b = child(root, kSoap, "Body");
  if (!b) return notEnvelope("reply envelope has no body");
  if (const xmlNode* f = child(b, kSoap, "Fault")) return ReplyFailure{ReplyError::kFault, faultReason(f)};
  return b;
}

}  // namespace

std::string enumerateRequest(const RequestHeader& h, std::string_view wql) {
  std::string b = "<n:Enumerate><w:OptimizeEnumeration/><w:MaxElements>" + std::to_string(kMaxElements) +
                  "</w:MaxElements><w:Filter Dialect=\"" + std::string(kWqlDialect) + "\">" + escape(wql) +
                  "</w:Filter></n:Enumerate>";
  return envelope(h, "Enumerate", b);
}

std::string pullRequest(const RequestHeader& h, std::string_view context) {
  std::string b = "<n:Pull><n:EnumerationContext>" + escape(context) + "</n:EnumerationContext><n:MaxElements>" +
                  std::to_string(kMaxElements) + "</n:MaxElements></n:Pull>";
  return envelope(h, "Pull", b);
}

std::string releaseRequest(const RequestHeader& h, std::string_view context) {
  return envelope(h, "Release",
                  "<n:Release><n:EnumerationContext>" + escape(context) + "</n:EnumerationContext></n:Release>");
}

common::Result<std::string> newMessageId() {
  auto r = randomBytes(16);
  if (!r) return r.error();
  Bytes& b = *r;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "uuid:";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0xF];
  }
  return s;
}

std::variant<EnumerationPage, ReplyFailure> readEnumerationReply(std::string_view xml) {
  std::string why;
  Doc doc = parse(xml, why);
  auto b = body(doc, why);
  if (auto* f = std::get_if<ReplyFailure>(&b)) return *f;
  const xmlNode* response = firstElement(std::get<const xmlNode*>(b));
  if (!is(response, kEnumeration, "EnumerateResponse") && !is(response, kEnumeration, "PullResponse"))
    return ReplyFailure{ReplyError::kNotEnvelope, "reply is not an enumeration response"};
  EnumerationPage page;
  if (const xmlNode* ctx = child(response, kEnumeration, "EnumerationContext"))
    page.context = std::string(common::trimSpace(textOf(ctx)));
  page.endOfSequence = child(response, kWsman, "EndOfSequence") != nullptr ||
                       child(response, kEnumeration, "EndOfSequence") != nullptr;
  const xmlNode* items = child(response, kWsman, "Items");
  if (!items) items = child(response, kEnumeration, "Items");
  for (const xmlNode* c = items ? items->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) page.items.push_back(readItem(c));
  return page;
}

common::Result<std::optional<wmifacts::WmiValue>> ItemRow::property(std::string_view name) {
  for (const auto& [n, v] : item_.properties)
    if (n == name) return std::optional<wmifacts::WmiValue>(v);
  return std::optional<wmifacts::WmiValue>();
}

std::optional<ReplyFailure> readReleaseReply(std::string_view xml) {
  std::string why;
  Doc doc = parse(xml, why);
  auto b = body(doc, why);
  if (auto* f = std::get_if<ReplyFailure>(&b)) return *f;
  return std::nullopt;
}

std::string isoToWmiTime(std::string_view iso) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > iso.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (iso[i] < '0' || iso[i] > '9') return false;
    return true;
  };
  // yyyy-mm-ddTHH:MM:SS
  if (!digits(0, 4) || iso.size() < 19 || iso[4] != '-' || !digits(5, 2) || iso[7] != '-' || !digits(8, 2) ||
      iso[10] != 'T' || !digits(11, 2) || iso[13] != ':' || !digits(14, 2) || iso[16] != ':' || !digits(17, 2))
    return std::string(iso);
  std::string out;
  out += iso.substr(0, 4);
  out += iso.substr(5, 2);
  out += iso.substr(8, 2);
  out += iso.substr(11, 2);
  out += iso.substr(14, 2);
  out += iso.substr(17, 2);
  size_t at = 19;
  std::string fraction;
  if (at < iso.size() && iso[at] == '.') {
    size_t start = ++at;
    while (at < iso.size() && iso[at] >= '0' && iso[at] <= '9') ++at;
    if (at == start) return std::string(iso);
    fraction = std::string(iso.substr(start, at - start));
  }
  fraction.resize(6, '0');
  out += '.' + fraction;
  std::string_view zone = iso.substr(at);
  int minutes = 0;
  char sign = '+';
  if (zone == "Z") {
    minutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(at + 1, 2) && zone[3] == ':' &&
             digits(at + 4, 2)) {
    sign = zone[0];
    minutes = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 60 + (zone[4] - '0') * 10 + (zone[5] - '0');
    if (minutes > 999) return std::string(iso);
  } else {
    return std::string(iso);
  }
  out += sign;
  out += static_cast<char>('0' + minutes / 100);
  out += static_cast<char>('0' + minutes / 10 % 10);
  out += static_cast<char>('0' + minutes % 10);
  return out;
}

std::string faultText(std::string_view raw) {
  std::string collapsed;
  bool blank = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      continue;
    }
    if (blank && !collapsed.empty()) collapsed += ' ';
    blank = false;
    collapsed += c;
  }
  // At most 200 characters, never half of one.
  std::string_view rest = collapsed;
  size_t bytes = 0;
  for (int n = 0; n < 200 && bytes < rest.size(); ++n) {
    char32_t r = 0;
    bytes += common::decodeRune(rest.substr(bytes), r);
  }
  return collapsed.substr(0, bytes);
}

}  // namespace wsman
