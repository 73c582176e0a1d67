// The envelopes of one query: what the client writes, and what it makes of the shapes Windows
// hosts answer with (projection fragments, class elements, nil, arrays, datetimes, faults old and
// new) and of replies no host should send.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <climits>

#include "common/wintime.h"
#include "wmifacts/wsman/envelope.h"

namespace wsman {
namespace {

using wmifacts::WmiValue;

const RequestHeader kHeader{"http://winhost:5985/wsman", "uuid:11111111-2222-4333-8444-555555555555"};

bool wellFormed(const std::string& xml) {
  xmlDocPtr d = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  xmlFreeDoc(d);
  return d != nullptr;
}

TEST(Envelope, RequestsCarryTheirHeadersAndEscapeTheirTexts) {
  std::string wql = "SELECT Caption FROM Win32_Share WHERE Type = '0' AND Name <> \"a&b\"";
  struct Case {
    std::string xml;
    std::vector<std::string> has;
  } cases[] = {
      {enumerateRequest(kHeader, wql),
       {"<a:To>http://winhost:5985/wsman</a:To>",
        ("<w:ResourceURI "
         "s:mustUnderstand=\"true\">http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/*</w:ResourceURI>"),
        ("<a:Address "
         "s:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>"),
        ("<a:Action "
         "s:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2004/09/enumeration/Enumerate</a:Action>"),
        "<w:MaxEnvelopeSize s:mustUnderstand=\"true\">512000</w:MaxEnvelopeSize>",
        "<a:MessageID>uuid:11111111-2222-4333-8444-555555555555</a:MessageID>", "<w:Locale xml:lang=\"en-US\"",
        "<w:OperationTimeout>PT20S</w:OperationTimeout>", "<w:OptimizeEnumeration/>",
        "<w:MaxElements>32000</w:MaxElements>",
        ("<w:Filter Dialect=\"http://schemas.microsoft.com/wbem/wsman/1/WQL\">SELECT Caption FROM Win32_Share "
         "WHERE "
         "Type "
         "= &apos;0&apos; AND Name &lt;&gt; &quot;a&amp;b&quot;</w:Filter>")}},
      {pullRequest(kHeader, "uuid:ctx-1"),
       {"enumeration/Pull</a:Action>", "<n:Pull><n:EnumerationContext>uuid:ctx-1</n:EnumerationContext>",
        "<n:MaxElements>32000</n:MaxElements>"}},
      {releaseRequest(kHeader, "uuid:ctx-1"),
       {"enumeration/Release</a:Action>", "<n:Release><n:EnumerationContext>uuid:ctx-1</n:EnumerationContext>"}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(wellFormed(c.xml)) << c.xml;
    for (const auto& h : c.has) EXPECT_NE(c.xml.find(h), std::string::npos) << h << "\nin " << c.xml;
  }
  auto a = newMessageId(), b = newMessageId();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 41u);
  EXPECT_EQ(a->substr(0, 5), "uuid:");
}

// Envelope of a reply with the body given.
std::string reply(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:n=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\" "
         "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:cim=\"http://schemas.dmtf.org/wbem/wscim/1/common\">"
         "<s:Header><a:Action>http://schemas.xmlsoap.org/ws/2004/09/enumeration/EnumerateResponse</a:Action>"
         "</s:Header><s:Body>" +
         body + "</s:Body></s:Envelope>";
}

EnumerationPage page(const std::string& xml) {
  auto r = readEnumerationReply(xml);
  if (auto* f = std::get_if<ReplyFailure>(&r)) ADD_FAILURE() << f->message;
  return std::get_if<EnumerationPage>(&r) ? std::get<EnumerationPage>(r) : EnumerationPage{};
}

TEST(Envelope, PropertyValuesAsComDeliversThem) {
  std::string xml = reply(
      "<n:EnumerateResponse><n:EnumerationContext/><w:Items><w:XmlFragment>"
      "<Caption>Microsoft Windows Server 2022 Standard</Caption>"
      "<CSDVersion xsi:nil=\"true\"/>"
      "<SerialNumber></SerialNumber>"
      "<TotalVisibleMemorySize>16776740</TotalVisibleMemorySize>"
      "<IPAddress>10.0.0.5</IPAddress><IPAddress>fe80::1</IPAddress>"
      "<IPSubnet>255.255.255.0</IPSubnet>"
      "<InstallDate><cim:Datetime>2023-03-14T09:26:53-05:00</cim:Datetime></InstallDate>"
      "<LastBootUpTime><Datetime>2024-01-02T08:15:30.5+05:30</Datetime></LastBootUpTime>"
      "<Embedded><Inner>1</Inner></Embedded>"
      "<Text>a &amp; b <![CDATA[<c>]]></Text>"
      "</w:XmlFragment></w:Items><w:EndOfSequence/></n:EnumerateResponse>");
  EnumerationPage p = page(xml);
  EXPECT_TRUE(p.endOfSequence);
  EXPECT_EQ(p.context, "");
  ASSERT_EQ(p.items.size(), 1u);
  struct Case {
    const char* name;
    WmiValue want;
  } cases[] = {
      {"Caption", std::string("Microsoft Windows Server 2022 Standard")},
      {"CSDVersion", std::monostate{}},
      {"SerialNumber", std::string()},
      {"TotalVisibleMemorySize", std::string("16776740")},
      {"IPAddress", std::vector<std::string>{"10.0.0.5", "fe80::1"}},
      {"IPSubnet", std::string("255.255.255.0")},
      {"InstallDate", std::string("20230314092653.000000-300")},
      {"LastBootUpTime", std::string("20240102081530.500000+330")},
      {"Text", std::string("a & b <c>")},
  };
  ItemRow row(p.items[0]);
  for (const auto& c : cases) {
    auto v = row.property(c.name);
    ASSERT_TRUE(v && *v) << c.name;
    EXPECT_TRUE(**v == c.want) << c.name;
  }
  auto embedded = row.property("Embedded");
  ASSERT_TRUE(embedded && *embedded);
  EXPECT_TRUE(std::holds_alternative<wmifacts::WmiOther>(**embedded));
  auto missing = row.property("Missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

struct Rec {
  static constexpr std::string_view kType = "Rec";
  static std::span<const common::Field<Rec>> fields() {
    static const common::Field<Rec> f[] = {
        {"IPSubnet", &Rec::IPSubnet}, {"When", &Rec::When}, {"Size", &Rec::Size}};
    return f;
  }
  common::TextList IPSubnet;
  common::DateTime When;
  uint64_t Size = 0;
};

// The mapping gets from a WS-Man item what the COM client gives it: a one-element array reads as
// a list, a datetime as the same time.
TEST(Envelope, ItemsFillRecordsAsComRowsDo) {
  Rec rec;
  EnumerationPage p = page(
      reply("<n:EnumerateResponse><w:Items><w:XmlFragment><IPSubnet>255.0.0.0</IPSubnet>"
            "<When><cim:Datetime>2024-01-02T08:15:30.5-03:00</cim:Datetime></When><Size>18446744073709551615</Size>"
            "</w:XmlFragment></w:Items><w:EndOfSequence/></n:EnumerateResponse>"));
  ASSERT_EQ(p.items.size(), 1u);
  ItemRow row(p.items[0]);
  std::optional<common::Error> mismatch;
  ASSERT_TRUE(wmifacts::mapRow(row, rec, mismatch));
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(rec.IPSubnet, (std::vector<std::string>{"255.0.0.0"}));
  EXPECT_EQ(common::formatRfc3339(rec.When), "2024-01-02T08:15:30.5-03:00");
  EXPECT_EQ(rec.When, *common::parseWmiTime("20240102081530.500000-180"));
  EXPECT_EQ(rec.Size, 18446744073709551615u);
}

// A missing element in a list field is the empty array WS-Management writes as nothing, what COM
// gives; in any other field it stays the field mismatch, as COM's.
TEST(Envelope, AMissingElementIsTheEmptyListOnlyInAListField) {
  struct Case {
    const char* what;
    std::string fragment;
    common::TextList list;
    std::string mismatch;  // empty: none
  } cases[] = {
      {"an empty array", "<When xsi:nil=\"true\"/><Size>1</Size>", std::vector<std::string>{}, ""},
      {"a nil array stays null", "<IPSubnet xsi:nil=\"true\"/><When xsi:nil=\"true\"/><Size>1</Size>", std::nullopt,
       ""},
      {"a missing number", "<IPSubnet>1</IPSubnet><When xsi:nil=\"true\"/>", std::vector<std::string>{"1"},
       "wmi: cannot load field \"Size\" into a \"Rec\": no such struct field"},
  };
  for (const auto& c : cases) {
    EnumerationPage p = page(reply("<n:EnumerateResponse><w:Items><w:XmlFragment>" + c.fragment +
                                   "</w:XmlFragment></w:Items><w:EndOfSequence/></n:EnumerateResponse>"));
    ASSERT_EQ(p.items.size(), 1u) << c.what;
    ItemRow row(p.items[0]);
    Rec rec;
    std::optional<common::Error> mismatch;
    ASSERT_TRUE(wmifacts::mapRow(row, rec, mismatch)) << c.what;
    EXPECT_EQ(rec.IPSubnet, c.list) << c.what;
    EXPECT_EQ(mismatch ? mismatch->message() : "", c.mismatch) << c.what;
  }
}

// Where WS-Management cannot carry what COM carries, each case with what the mapping gets.
TEST(Envelope, WhatWsmanCannotCarry) {
  struct Case {
    const char* what;
    std::string element;            // inside the fragment
    WmiValue com;                   // what the COM client delivers for the same property
    std::optional<WmiValue> wsman;  // nullopt: the property is missing
  } cases[] = {
      // The CIM type is lost: a negative number is taken as a 32-bit one, as COM delivers it.
      {"a negative 32-bit value", "<Size>-1</Size>", wmifacts::WmiInt{-1, 32}, wmifacts::WmiInt{-1, 32}},
      {"the least 32-bit value", "<Size>-2147483648</Size>", wmifacts::WmiInt{INT32_MIN, 32},
       wmifacts::WmiInt{INT32_MIN, 32}},
      {"below 32 bits stays a text", "<Size>-2147483649</Size>", std::string("-2147483649"),
       std::string("-2147483649")},
      // An empty array is sent as no element at all, as a property the class lacks: missing here,
      // and the mapping takes it as the empty list in a list field (below).
      {"an empty array", "", std::vector<std::string>{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EnumerationPage p = page(reply("<n:EnumerateResponse><w:Items><w:XmlFragment>" + c.element +
                                   "</w:XmlFragment></w:Items><w:EndOfSequence/></n:EnumerateResponse>"));
    ASSERT_EQ(p.items.size(), 1u) << c.what;
    ItemRow row(p.items[0]);
    auto v = row.property("Size");
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ(v->has_value(), c.wsman.has_value()) << c.what;
    if (!*v || !c.wsman) continue;
    EXPECT_TRUE(**v == *c.wsman) << c.what;
    // Into an unsigned 32-bit field both reach the same value or the same error.
    uint32_t fromCom = 0, fromWsman = 0;
    auto com = wmifacts::mapValue(c.com, fromCom), ws = wmifacts::mapValue(**v, fromWsman);
    EXPECT_EQ(fromWsman, fromCom) << c.what;
    EXPECT_EQ(ws.fatal.has_value(), com.fatal.has_value()) << c.what;
  }
  uint32_t u = 0;
  (void)wmifacts::mapValue(*cases[0].wsman, u);
  EXPECT_EQ(u, 4294967295u);
}

TEST(Envelope, IsoDatetimesBecomeTheWmiForm) {
  struct Case {
    const char* iso;
    const char* wmi;
  } cases[] = {
      {"2023-03-14T09:26:53Z", "20230314092653.000000+000"},
      {"2023-03-14T09:26:53.123456+01:00", "20230314092653.123456+060"},
      {"2023-03-14T09:26:53.1234567-08:00", "20230314092653.123456-480"},
      {"2023-03-14T09:26:53.5+14:00", "20230314092653.500000+840"},
      {"2023-03-14T09:26:53-00:30", "20230314092653.000000-030"},
      // Forms without a readable offset pass unchanged, for the time parser to refuse.
      {"2023-03-14T09:26:53", "2023-03-14T09:26:53"},
      {"2023-03-14T09:26:53.+01:00", "2023-03-14T09:26:53.+01:00"},
      {"P1DT2H", "P1DT2H"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(isoToWmiTime(c.iso), c.wmi) << c.iso;
}

TEST(Envelope, PagesCarryContextItemsAndTheEnd) {
  // SELECT * answers the class element in the class's namespace; the first page may be empty.
  std::string classNs = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/Win32_BIOS";
  struct Case {
    const char* what;
    std::string xml;
    size_t items;
    std::string context;
    bool end;
  } cases[] = {
      {"empty first page",
       reply("<n:EnumerateResponse><n:EnumerationContext>uuid:C1</n:EnumerationContext>"
             "<w:Items/></n:EnumerateResponse>"),
       0, "uuid:C1", false},
      {"one item per pull",
       reply("<n:PullResponse><n:EnumerationContext>uuid:C1</n:EnumerationContext><n:Items>"
             "<p:Win32_BIOS xmlns:p=\"" +
             classNs +
             "\"><p:Manufacturer>ACME</p:Manufacturer></p:Win32_BIOS></n:Items>"
             "</n:PullResponse>"),
       1, "uuid:C1", false},
      {"last pull with an empty context",
       reply(
           "<n:PullResponse><n:EnumerationContext></n:EnumerationContext><n:Items><w:XmlFragment><A>1</A>"
           "</w:XmlFragment><w:XmlFragment><A>2</A></w:XmlFragment></n:Items><n:EndOfSequence/></n:PullResponse>"),
       2, "", true},
  };
  for (const auto& c : cases) {
    EnumerationPage p = page(c.xml);
    EXPECT_EQ(p.items.size(), c.items) << c.what;
    EXPECT_EQ(p.context, c.context) << c.what;
    EXPECT_EQ(p.endOfSequence, c.end) << c.what;
  }
  EnumerationPage p = page(cases[1].xml);
  ASSERT_EQ(p.items.size(), 1u);
  EXPECT_EQ(p.items[0].properties.at(0).first, "Manufacturer");
  EXPECT_TRUE(p.items[0].properties.at(0).second == WmiValue(std::string("ACME")));
}

std::string fault(const std::string& reason, const std::string& detail) {
  return reply(
      "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>w:InvalidParameter</s:Value></s:Subcode>"
      "</s:Code>" +
      reason + "<s:Detail>" + detail + "</s:Detail></s:Fault>");
}

TEST(Envelope, FaultsGiveTheirReason) {
  const std::string f = "xmlns:f=\"http://schemas.microsoft.com/wbem/wsman/1/wsmanfault\"";
  const std::string reason =
      "<s:Reason><s:Text xml:lang=\"en-US\">The WS-Management service cannot process the "
      "request.</s:Text></s:Reason>";
  std::string longText(300, 'x');
  struct Case {
    const char* what;
    std::string xml;
    std::string want;
  } cases[] = {
      {"older hosts: the WSManFault message",
       fault(reason, "<f:WSManFault " + f +
                         " Code=\"2150858778\" Machine=\"winhost\"><f:Message>The WS-Management "
                         "service cannot process the request. The WMI service returned an 'invalid class' error. "
                         "</f:Message></f:WSManFault>"),
       "The WS-Management service cannot process the request. The WMI service returned an 'invalid class' error."},
      {"newer hosts: the provider's message",
       fault(reason,
             "<f:WSManFault " + f +
                 " Code=\"2150858778\" Machine=\"winhost\"><f:Message><f:ProviderFault "
                 "provider=\"WMI Provider\" path=\"%systemroot%\\system32\\WsmWmiPl.dll\"><f:WSManFault Code="
                 "\"2150858778\"><f:Message>Invalid class </f:Message></f:WSManFault><f:ExtendedError>"
                 "<p:__ExtendedStatus xmlns:p=\"http://x\"><p:Description>other</p:Description>"
                 "</p:__ExtendedStatus></f:ExtendedError></f:ProviderFault></f:Message></f:WSManFault>"),
       "Invalid class"},
      {"a provider's own text",
       fault(reason, "<f:WSManFault " + f +
                         "><f:Message><f:ProviderFault provider=\"WMI Provider\">\n  Access "
                         "is\n denied. </f:ProviderFault></f:Message></f:WSManFault>"),
       "Access is denied."},
      {"the extended status only",
       fault(reason, "<f:WSManFault " + f +
                         "><f:Message><f:ProviderFault><f:ExtendedError><p:__ExtendedStatus "
                         "xmlns:p=\"http://x\"><p:Description>Invalid query</p:Description></p:__ExtendedStatus>"
                         "</f:ExtendedError></f:ProviderFault></f:Message></f:WSManFault>"),
       "Invalid query"},
      {"the SOAP reason alone", fault(reason, ""), "The WS-Management service cannot process the request."},
      {"the subcode alone", fault("", ""), "w:InvalidParameter"},
      {"a long message is cut at 200 characters",
       fault(reason, "<f:WSManFault " + f + "><f:Message>" + longText + "</f:Message></f:WSManFault>"),
       std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    auto r = readEnumerationReply(c.xml);
    ASSERT_TRUE(std::holds_alternative<ReplyFailure>(r)) << c.what;
    EXPECT_EQ(std::get<ReplyFailure>(r).kind, ReplyError::kFault) << c.what;
    EXPECT_EQ(std::get<ReplyFailure>(r).message, c.want) << c.what;
    auto release = readReleaseReply(c.xml);
    ASSERT_TRUE(release) << c.what;
    EXPECT_EQ(release->message, c.want) << c.what;
  }
  EXPECT_EQ(faultText(std::string(199, 'a') + "\xc3\xa9\xc3\xa9"), std::string(199, 'a') + "\xc3\xa9");
}

TEST(Envelope, HostileOrForeignRepliesAreRefused) {
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "<x>";
  for (int i = 0; i < 400; ++i) deep += "</x>";
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;"
      "&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
      reply(
          "<n:EnumerateResponse><w:Items><w:XmlFragment><A>&c;</A></w:XmlFragment></w:Items>"
          "</n:EnumerateResponse>");
  std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
      reply(
          "<n:EnumerateResponse><w:Items><w:XmlFragment><A>&x;</A></w:XmlFragment></w:Items>"
          "</n:EnumerateResponse>");
  std::string externalDtd = "<!DOCTYPE s:Envelope SYSTEM \"http://127.0.0.1:1/x.dtd\">" +
                            reply("<n:EnumerateResponse/>");
  struct Case {
    const char* what;
    std::string xml;
  } cases[] = {
      {"not XML", "HTTP/1.1 500 oops"},
      {"empty", ""},
      {"cut short", reply("<n:EnumerateResponse><w:Items>").substr(0, 300)},
      {"an HTML error page", "<html><body>Bad Request</body></html>"},
      {"SOAP 1.1", "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body/></e:Envelope>"},
      {"no body", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>"},
      {"another response", reply("<n:ReleaseResponse/>")},
      {"entity expansion", laughs},
      {"an external entity", external},
      {"an external DTD", externalDtd},
      {"deep nesting", reply("<n:EnumerateResponse><w:Items><w:XmlFragment>" + deep +
                             "</w:XmlFragment></w:Items></n:EnumerateResponse>")},
  };
  for (const auto& c : cases) {
    auto r = readEnumerationReply(c.xml);
    ASSERT_TRUE(std::holds_alternative<ReplyFailure>(r)) << c.what;
    EXPECT_EQ(std::get<ReplyFailure>(r).kind, ReplyError::kNotEnvelope) << c.what;
  }
}

}  // namespace
}  // namespace wsman
