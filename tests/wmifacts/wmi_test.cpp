// Connection arguments and the row mapping, against fixture rows.
#include <gtest/gtest.h>

#include "common/wintime.h"
#include "fake_wmi.h"
#include "wmifacts/metrics/wmi.h"

namespace {

using namespace wmitest;
using wmifacts::Connect;

struct WinArgsCase {
  std::string addr, user, pass;
  std::vector<std::string> args;  // expected, when ok
  bool ok;
};

class WinArgsTest : public ::testing::TestWithParam<WinArgsCase> {};

TEST_P(WinArgsTest, BuildsConnectArguments) {
  const auto& p = GetParam();
  Connect c{&p.addr, &p.user, &p.pass};
  auto a = c.WinArgs();
  ASSERT_EQ(a.ok(), p.ok);
  if (p.ok) {
    EXPECT_EQ(*a, p.args);
  } else {
    EXPECT_EQ(a.error().message(), "invalid connection arguments");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinArgsTest,
    ::testing::Values(WinArgsCase{"", "", "", {}, true},
                      WinArgsCase{"srv", "DOM\\bob", "-secret", {"srv", "", "DOM\\bob", "-secret"}, true},
                      WinArgsCase{"srv", "", "", {}, false}, WinArgsCase{"srv", "bob", "", {}, false},
                      WinArgsCase{"", "bob", "pw", {}, false}, WinArgsCase{"", "", "pw", {}, false}));

TEST(WinArgs, AbsentTextsCountAsEmpty) {
  Connect c;
  auto a = c.WinArgs();
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->empty());
}

// Every field kind of the mapping, plus one field the mapping must skip.
struct Rec {
  static constexpr std::string_view kType = "Rec";
  static std::span<const common::Field<Rec>> fields() {
    static const common::Field<Rec> f[] = {
        {"Text", &Rec::Text}, {"Small", &Rec::Small}, {"Mid", &Rec::Mid},       {"Big", &Rec::Big},
        {"When", &Rec::When}, {"List", &Rec::List},   {"hidden", &Rec::hidden},
    };
    return f;
  }
  std::string Text = "unset";
  uint16_t Small = 7;
  uint32_t Mid = 7;
  uint64_t Big = 7;
  common::DateTime When{2000};
  common::TextList List = std::vector<std::string>{"unset"};
  std::string hidden = "untouched";
};

Row fullRow() {
  return {{"Text", text("a")},
          {"Small", u16(3)},
          {"Mid", i32(4)},
          {"Big", text("5")},
          {"When", text("20240102081530.500000+060")},
          {"List", texts({"x", "y"})}};
}

common::Status fetch(FakeWmi& wmi, std::vector<std::unique_ptr<Rec>>& out) {
  auto c = local(wmi);
  return wmifacts::retrieveResult(&c, "SELECT * FROM Rec", out);
}

TEST(RowMapping, FillsEveryKindAndSkipsLowerCaseFields) {
  FakeWmi wmi;
  wmi.rows("SELECT * FROM Rec", {fullRow()});
  std::vector<std::unique_ptr<Rec>> out;
  ASSERT_TRUE(fetch(wmi, out).ok());
  ASSERT_EQ(out.size(), 1u);
  const Rec& r = *out[0];
  EXPECT_EQ(r.Text, "a");
  EXPECT_EQ(r.Small, 3);
  EXPECT_EQ(r.Mid, 4u);
  EXPECT_EQ(r.Big, 5u);
  EXPECT_EQ(common::formatRfc3339(r.When), "2024-01-02T08:15:30.5+01:00");
  EXPECT_EQ(r.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.hidden, "untouched");
  EXPECT_TRUE(wmi.lastArgs.empty());
}

TEST(RowMapping, NullKeepsTheZeroValueOfAFreshRecord) {
  FakeWmi wmi;
  wmi.rows("SELECT * FROM Rec", {{{"Text", null()},
                                  {"Small", null()},
                                  {"Mid", null()},
                                  {"Big", null()},
                                  {"When", null()},
                                  {"List", null()}}});
  std::vector<std::unique_ptr<Rec>> out;
  ASSERT_TRUE(fetch(wmi, out).ok());
  ASSERT_EQ(out.size(), 1u);
  Rec fresh;
  EXPECT_EQ(out[0]->Text, fresh.Text);
  EXPECT_EQ(out[0]->Big, fresh.Big);
  EXPECT_EQ(out[0]->When, fresh.When);
  EXPECT_EQ(out[0]->List, fresh.List);
}

TEST(RowMapping, NumbersKeepTheirBitPatternAndSixtyFourBitTexts) {
  FakeWmi wmi;
  Row r = fullRow();
  r["Mid"] = i32(-1);
  r["Small"] = i32(-2);
  r["Big"] = text("18446744073709551615");
  r["Text"] = text("17179869184");  // a 64-bit size read into a text field
  wmi.rows("SELECT * FROM Rec", {r});
  std::vector<std::unique_ptr<Rec>> out;
  ASSERT_TRUE(fetch(wmi, out).ok());
  EXPECT_EQ(out[0]->Mid, 4294967295u);
  EXPECT_EQ(out[0]->Small, 65534);
  EXPECT_EQ(out[0]->Big, 18446744073709551615u);
  EXPECT_EQ(out[0]->Text, "17179869184");

  // A negative 32-bit value in a 64-bit field keeps its 32 bits, not a sign-extended 64.
  r["Big"] = i32(-1);
  wmi.rows("SELECT * FROM Rec", {r});
  ASSERT_TRUE(fetch(wmi, out).ok());
  EXPECT_EQ(out[0]->Big, 4294967295u);
}

TEST(RowMapping, RowsKeepWmiOrderAndNoRowsIsAnEmptyList) {
  FakeWmi wmi;
  Row a = fullRow(), b = fullRow();
  a["Text"] = text("first");
  b["Text"] = text("second");
  wmi.rows("SELECT * FROM Rec", {a, b});
  std::vector<std::unique_ptr<Rec>> out;
  ASSERT_TRUE(fetch(wmi, out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Text, "first");
  EXPECT_EQ(out[1]->Text, "second");

  wmi.rows("SELECT * FROM Rec", {});
  ASSERT_TRUE(fetch(wmi, out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(RowMapping, MissingPropertyIsAFieldMismatchAfterAllRows) {
  FakeWmi wmi;
  Row a = fullRow();
  a.erase("Mid");
  Row b = fullRow();
  b.erase("Text");
  wmi.rows("SELECT * FROM Rec", {a, b});
  std::vector<std::unique_ptr<Rec>> out;
  auto st = fetch(wmi, out);
  ASSERT_FALSE(st.ok());
  // The last mismatch is the one reported.
  EXPECT_EQ(st.error().message(), "wmi: cannot load field \"Text\" into a \"Rec\": no such struct field");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Mid, 7u);  // kept its value
  EXPECT_EQ(out[0]->Text, "a");
}

struct BadValue {
  std::string field;
  wmifacts::WmiValue value;
  std::string message;
};

class BadValueTest : public ::testing::TestWithParam<BadValue> {};

TEST_P(BadValueTest, EndsTheQueryWithTheParsersError) {
  FakeWmi wmi;
  Row r = fullRow();
  r[GetParam().field] = GetParam().value;
  wmi.rows("SELECT * FROM Rec", {fullRow(), r});
  std::vector<std::unique_ptr<Rec>> out;
  auto st = fetch(wmi, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), GetParam().message);
  EXPECT_TRUE(out.empty()) << "a failed query leaves no partial result";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadValueTest,
    ::testing::Values(BadValue{"Big", text("12x"), "strconv.ParseUint: parsing \"12x\": invalid syntax"},
                      BadValue{"Big", text("-5"), "strconv.ParseUint: parsing \"-5\": invalid syntax"},
                      BadValue{"Mid", text("18446744073709551616"),
                               "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
                      BadValue{"When", text("yesterday"), common::parseWmiTime("yesterday").error().message()},
                      // 24 characters with a two-digit offset, as wine writes LocalDateTime.
                      BadValue{"When", text("20261220225539.942000+00"),
                               common::parseWmiTime("20261220225539.942000+00").error().message()}));

struct DateCase {
  std::string wmi, rfc3339;
};

class DateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTest, KeepsTheOffsetWmiReported) {
  FakeWmi wmi;
  Row r = fullRow();
  r["When"] = text(GetParam().wmi);
  wmi.rows("SELECT * FROM Rec", {r});
  std::vector<std::unique_ptr<Rec>> out;
  auto st = fetch(wmi, out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(common::formatRfc3339(out[0]->When), GetParam().rfc3339);
}

INSTANTIATE_TEST_SUITE_P(Table, DateTest,
                         ::testing::Values(DateCase{"20240102081530.500000+060", "2024-01-02T08:15:30.5+01:00"},
                                           DateCase{"20231231235959.000000-300", "2023-12-31T23:59:59-05:00"},
                                           DateCase{"20240615120000.000001+000", "2024-06-15T12:00:00.000001Z"},
                                           DateCase{"20240615120000.250000+330", "2024-06-15T12:00:00.25+05:30"},
                                           // Other lengths are read only with a four-digit offset.
                                           DateCase{"20240615120000+0130", "2024-06-15T12:00:00+01:30"}));

TEST(RetrieveResult, InvalidArgumentsNeverReachWmi) {
  FakeWmi wmi;
  std::string host = "srv", none;
  Connect c{&host, &none, &none, &wmi};
  std::vector<std::unique_ptr<Rec>> out;
  auto st = wmifacts::retrieveResult(&c, "SELECT * FROM Rec", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid connection arguments");
  EXPECT_TRUE(wmi.queries.empty());
}

TEST(RetrieveResult, RemoteArgumentsReachTheClient) {
  FakeWmi wmi;
  wmi.rows("SELECT * FROM Rec", {});
  std::string host = "10.0.0.5", user = "CORP\\admin", pass = "p w";
  Connect c{&host, &user, &pass, &wmi};
  std::vector<std::unique_ptr<Rec>> out;
  ASSERT_TRUE(wmifacts::retrieveResult(&c, "SELECT * FROM Rec", out).ok());
  EXPECT_EQ(wmi.lastArgs, (std::vector<std::string>{"10.0.0.5", "", "CORP\\admin", "p w"}));
}

TEST(RetrieveResult, WithoutWmiTheClientSaysSo) {
  // The platform's client on a system without WMI; no Connect at all means the local machine.
  std::vector<std::unique_ptr<Rec>> out;
  auto st = wmifacts::retrieveResult<Rec>(nullptr, "SELECT * FROM Rec", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "WMI is not available on this system");
}

}  // namespace
