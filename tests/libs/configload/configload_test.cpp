/*
 * Exercises a loader that fills plain structs from an ordered list of sources: defaults in field
 * tags, a map keyed by dotted path, and environment variables. The test structs describe their
 * fields through ConfigFields, and LoadSources applies the sources in turn, so a later value
 * replaces an earlier one. Loading stops at the first error and does not undo earlier writes,
 * which is why the failure tests check field values as well as the message. Tests that set
 * variables do so through EnvGuard, so nothing leaks into the next test. The last tests cover the
 * text conversions and the quoting seen in those messages.
 */
#include "libs/configload/configload.h"

#include <gtest/gtest.h>

#include "libs/configload/env_guard.h"

namespace tarvo::configload {
namespace {

using tarvo::testing::EnvGuard;

// Nested twice in Sample, with and without an envPrefix, so the same tags lead to different
// variable names depending on where the record sits.
struct Inner {
  int64_t Count = 0;
  Duration Wait;
  std::string Label;
  static const Record& ConfigFields() {
    static const Field fields[] = {
        MakeField<&Inner::Count>("Count", R"(default:"7" env:"COUNT" yaml:"Count")"),
        MakeField<&Inner::Wait>("Wait", R"(default:"2s" env:"WAIT" yaml:"Wait")"),
        MakeField<&Inner::Label>("Label", R"(yaml:"Label")"),  // never from the environment
    };
    // ConfigFields returns a reference, so the record must outlive the call. As a function-local
    // static it is built once, on first use.
    static const Record record{"Inner", fields};
    return record;
  }
};

// The initial values differ from the tag defaults (Count starts at 0, its default is -30), so a
// test can tell a field that was filled from one that was left alone.
struct Sample {
  std::string Name;
  bool Enabled = false;
  int64_t Count = 0;
  Duration Wait;
  Inner Batch;
  Inner Plain;
  double Ratio = 0.5;  // not a supported kind: fine while no source has a value for it
  static const Record& ConfigFields() {
    // With the source prefix APP, Batch reads its count from APP_BATCH_COUNT. Plain has no
    // envPrefix and reads APP_COUNT, the same variable as Sample's own Count.
    static const Field fields[] = {
        MakeField<&Sample::Name>("Name", R"(default:"svc" env:"NAME")"),
        MakeField<&Sample::Enabled>("Enabled", R"(default:"true" env:"ENABLE")"),
        MakeField<&Sample::Count>("Count", R"(default:"-30" env:"COUNT")"),
        MakeField<&Sample::Wait>("Wait", R"(default:"1m30s" env:"WAIT")"),
        MakeField<&Sample::Batch>("Batch", R"(envPrefix:"BATCH_" yaml:"Batch")"),
        MakeField<&Sample::Plain>("Plain", R"(yaml:"Plain")"),
        MakeField<&Sample::Ratio>("Ratio", R"(env:"RATIO")"),
    };
    static const Record record{"Sample", fields};
    return record;
  }
};

TEST(ConfigloadTag, SplitsAtSpacesAndFirstColon) {
  EXPECT_EQ(ParseTag(R"(default:"30" env:"MAX_COUNT" yaml:"MaxCount")"),
            (Tags{{"default", "30"}, {"env", "MAX_COUNT"}, {"yaml", "MaxCount"}}));
  EXPECT_EQ(ParseTag(R"(default:"a:b" yaml:"-")"), (Tags{{"default", "a:b"}, {"yaml", "-"}}));
  // Quotes around a value are stripped but not required, and an empty value still produces an
  // entry.
  EXPECT_EQ(ParseTag(R"(default:"" env:X)"), (Tags{{"default", ""}, {"env", "X"}}));
  // A value with a space is cut at the space, as the tag syntax has no escape.
  EXPECT_EQ(ParseTag(R"(default:"a b" env:"E")"), (Tags{{"default", "a"}, {"env", "E"}}));
  // Repeated outer quotes are all stripped, a word without a colon and the gap between two spaces
  // are skipped, and the last of two equal keys wins.
  EXPECT_EQ(ParseTag(R"(default:""x"" loose  env:"A" env:"B")"),
            (Tags{{"default", "x"}, {"env", "B"}}));
  EXPECT_EQ(ParseTag(""), Tags{});
}

TEST(ConfigloadLoad, DefaultsFillEveryKindAndNestedRecords) {
  Sample s;
  ASSERT_TRUE(LoadSources(&s, {DefaultSource()}).ok());
  EXPECT_EQ(s.Name, "svc");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Count, -30);
  EXPECT_EQ(s.Wait, 90 * kSecond);
  EXPECT_EQ(s.Batch.Count, 7);
  EXPECT_EQ(s.Batch.Wait, 2 * kSecond);
  // Defaults come from the nested record's own tags, so envPrefix plays no part and both copies
  // get 7.
  EXPECT_EQ(s.Plain.Count, 7);
  // Ratio has no default tag, so its unsupported type is not reported and the initial value stays.
  EXPECT_EQ(s.Ratio, 0.5);
}

TEST(ConfigloadLoad, RejectsNullRecordAndEmptySourceList) {
  Sample s;
  // The cast supplies the record type, which a bare nullptr could not.
  Status st = LoadSources(static_cast<Sample*>(nullptr), {DefaultSource()});
  EXPECT_EQ(st.error().Text(), "config must be of type struct pointer");
  st = LoadSources(&s, {});
  EXPECT_EQ(st.error().Text(), "no sources passed in");
}

TEST(ConfigloadLoad, LaterSourcesOverwriteEarlierOnes) {
  EnvGuard env;
  env.Set("APP_NAME", "from-env");
  env.Unset("APP_COUNT");
  Sample s;
  // Name goes through svc, from-map and from-env. Count goes from -30 to 5 and stays there,
  // because the cleared APP_COUNT gives the last source nothing to write.
  Status st =
      LoadSources(&s, {DefaultSource(), MapSource({{"Name", "from-map"}, {"Count", int64_t{5}}}),
                       EnvSource("APP")});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(s.Name, "from-env");
  EXPECT_EQ(s.Count, 5);
}

TEST(ConfigloadMap, SetsFieldsByDottedPath) {
  Sample s;
  Status st = LoadSources(&s, {MapSource({{"Name", std::string("n")},
                                          {"Enabled", true},
                                          {"Batch.Count", int64_t{100}},
                                          {"Batch.Label", "lbl"},
                                          {"Unknown.Path", "ignored"}})});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(s.Name, "n");
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Batch.Count, 100);
  EXPECT_EQ(s.Batch.Label, "lbl");
  // DefaultSource is not in the list, so fields missing from the map keep their initial 0 instead
  // of becoming 7 or -30.
  EXPECT_EQ(s.Plain.Count, 0);
  EXPECT_EQ(s.Count, 0);
}

TEST(ConfigloadMap, Failures) {
  struct Case {
    ValueMap values;
    std::string want;
  };
  // The map source checks types and converts nothing: the text "12" does not become an integer,
  // nor 1 a bool. A Duration cannot be set from a map at all, though defaults and the environment
  // can fill one. Messages print the dotted path with its parts separated by spaces.
  const Case cases[] = {
      {{{"Count", "12"}},
       "config value of type std::string does not match attr type int64_t with path [Count]"},
      {{{"Batch.Label", true}},
       "config value of type bool does not match attr type std::string with path [Batch Label]"},
      {{{"Enabled", int64_t{1}}},
       "config value of type int64_t does not match attr type bool with path [Enabled]"},
      {{{"Wait", "5s"}}, "unsupported config attr type tarvo::Duration with path [Wait]"},
      {{{"Batch.Wait", int64_t{5}}},
       "unsupported config attr type tarvo::Duration with path [Batch Wait]"},
      {{{"Ratio", int64_t{1}}}, "unsupported config attr type double with path [Ratio]"},
  };
  for (const auto& c : cases) {
    Sample s;
    Status st = LoadSources(&s, {MapSource(c.values)});
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(ConfigloadEnv, NamesAddPrefixAndNestedPrefix) {
  EnvGuard env;
  env.Set("APP_NAME", "e");
  env.Set("APP_ENABLE", "F");
  env.Set("APP_COUNT", "+42");
  env.Set("APP_WAIT", "1h30m");
  env.Set("APP_BATCH_COUNT", "100");
  env.Set("APP_BATCH_WAIT", "250ms");
  env.Set("BATCH_COUNT", "999");  // without the prefix: not ours
  env.Set("APP_LABEL", "x");      // Label has no env tag
  env.Set("APP_BATCH_LABEL", "x");
  // A value here would make the whole load fail, since a double field is not supported.
  env.Unset("APP_RATIO");
  Sample s;
  Status st = LoadSources(&s, {DefaultSource(), EnvSource("APP")});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(s.Name, "e");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Count, 42);
  EXPECT_EQ(s.Wait, 90 * kMinute);
  EXPECT_EQ(s.Batch.Count, 100);
  EXPECT_EQ(s.Batch.Wait, 250 * kMillisecond);
  EXPECT_EQ(s.Batch.Label, "");
  // A nested record without envPrefix reads its fields under the outer prefix.
  EXPECT_EQ(s.Plain.Count, 42);
  EXPECT_EQ(s.Plain.Wait, 90 * kMinute);
}

TEST(ConfigloadEnv, EmptyOrUnsetVariableKeepsValue) {
  EnvGuard env;
  env.Set("APP_NAME", "");
  env.Unset("APP_COUNT");
  // Empty text has to be skipped before conversion, as ParseBool would refuse it and end the load.
  env.Set("APP_ENABLE", "");
  Sample s;
  ASSERT_TRUE(LoadSources(&s, {DefaultSource(), EnvSource("APP")}).ok());
  EXPECT_EQ(s.Name, "svc");
  EXPECT_EQ(s.Count, -30);
  EXPECT_TRUE(s.Enabled);
}

// A failing conversion leaves the field with its previous value and ends
// loading; fields written before the failure keep their new values.
TEST(ConfigloadEnv, ConversionFailuresLeaveTheFieldUntouched) {
  struct Case {
    std::string var, value, want;
  };
  const Case cases[] = {
      {"APP_ENABLE", "yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"APP_COUNT", "12x", R"(strconv.Atoi: parsing "12x": invalid syntax)"},
      {"APP_COUNT", "99999999999999999999",
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"APP_WAIT", "10", R"(time: missing unit in duration "10")"},
      {"APP_BATCH_COUNT", "1.5", R"(strconv.Atoi: parsing "1.5": invalid syntax)"},
      {"APP_RATIO", "0.7", "unsupported config attr type double with path [Ratio]"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // Clearing the whole set leaves one bad value per case, so a variable inherited from the
    // environment cannot fail first and change the message.
    for (const char* v :
         {"APP_NAME", "APP_ENABLE", "APP_COUNT", "APP_WAIT", "APP_BATCH_COUNT", "APP_RATIO"}) {
      env.Unset(v);
    }
    // Name is the first field of Sample, so it is written before any of the failing fields is
    // reached.
    env.Set("APP_NAME", "before-failure");
    env.Set(c.var, c.value);
    Sample s;
    // Without DefaultSource these values are what the fields hold before loading. They differ from
    // the initial ones, so a field reset on failure would show up too.
    s.Enabled = true;
    s.Count = 3;
    s.Wait = kSecond;
    s.Batch.Count = 4;
    Status st = LoadSources(&s, {EnvSource("APP")});
    ASSERT_FALSE(st.ok()) << c.var << "=" << c.value;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(s.Name, "before-failure");
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.Count, 3);
    EXPECT_EQ(s.Wait, kSecond);
    EXPECT_EQ(s.Batch.Count, 4);
    EXPECT_EQ(s.Ratio, 0.5);
  }
}

// Flag converts, and each later field fails for its own reason: a base prefix in an integer, a day
// unit in a duration, and a type with no conversion.
struct BadDefaults {
  bool Flag = false;
  int64_t Number = 1;
  Duration Span;
  std::vector<int> List;
  static const Record& ConfigFields() {
    static const Field fields[] = {
        MakeField<&BadDefaults::Flag>("Flag", R"(default:"True")"),
        MakeField<&BadDefaults::Number>("Number", R"(default:"0x10")"),
        MakeField<&BadDefaults::Span>("Span", R"(default:"5d")"),
        MakeField<&BadDefaults::List>("List", R"(default:"a,b")"),
    };
    static const Record record{"BadDefaults", fields};
    return record;
  }
};

TEST(ConfigloadDefault, ConversionAndTypeFailures) {
  BadDefaults b;
  Status st = LoadSources(&b, {DefaultSource()});
  EXPECT_EQ(st.error().Text(), R"(strconv.Atoi: parsing "0x10": invalid syntax)");
  EXPECT_TRUE(b.Flag);  // converted before the failing field
  EXPECT_EQ(b.Number, 1);
  EXPECT_EQ(b.Span, Duration());

  // The remaining two failures, each on its own.
  static const Field span[] = {MakeField<&BadDefaults::Span>("Span", R"(default:"5d")")};
  // This overload takes the record from the caller instead of from ConfigFields. Narrowing it to
  // one field keeps the failure of Number from ending the load before Span is reached.
  st = LoadSources(Record{"BadDefaults", span}, &b, {DefaultSource()});
  EXPECT_EQ(st.error().Text(), R"(time: unknown unit "d" in duration "5d")");
  static const Field list[] = {MakeField<&BadDefaults::List>("List", R"(default:"a,b")")};
  st = LoadSources(Record{"BadDefaults", list}, &b, {DefaultSource()});
  // The expected name spells out the allocator and the gap in "> >", a form that depends on the
  // compiler and standard library.
  EXPECT_EQ(st.error().Text(),
            "unsupported config attr type std::vector<int, std::allocator<int> > with path [List]");
  EXPECT_TRUE(b.List.empty());
}

TEST(ConfigloadStrconv, ParseBoolAndAtoi) {
  // The accepted spellings are a fixed set, not a match that ignores case: TRUE, true and True
  // pass, but tRUE is refused.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"yes", "", "tRUE", "on", " true"}) {
    EXPECT_EQ(ParseBool(bad).error().Text(),
              "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
  }

  struct IntCase {
    std::string in;
    int64_t want;
  };
  // Input is decimal only, so leading zeros do not select octal and 007 is 7. Both limits are
  // included, and the magnitude of INT64_MIN does not fit in a positive int64_t.
  const IntCase good[] = {{"0", 0},
                          {"-0", 0},
                          {"+17", 17},
                          {"007", 7},
                          {"9223372036854775807", INT64_MAX},
                          {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : good) {
    auto r = Atoi(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want);
  }
  struct ErrCase {
    std::string in, want;
  };
  // The first problem met from the left decides the message. 9223372036854775809 is past INT64_MAX
  // but still fits in unsigned 64 bits, so the x after it is reached and gives a syntax error.
  // 99999999999999999999 does not fit even there, so the range error comes before the x is seen.
  const ErrCase bad[] = {
      {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"x", R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {" 1", R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {"9223372036854775809x", R"(strconv.Atoi: parsing "9223372036854775809x": invalid syntax)"},
      {"99999999999999999999x",
       R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : bad) EXPECT_EQ(Atoi(c.in).error().Text(), c.want);
}

TEST(ConfigloadStrconv, QuoteEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"yes", R"("yes")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace tarvo::configload
