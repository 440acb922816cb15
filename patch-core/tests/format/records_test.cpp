/*
 * Feeds hand-built JSON to the record readers and compares the resulting fields or error texts
 * with expected values. Small builder functions supply valid documents as text, and the tests
 * splice in or cut out the one part they are about. Installed records and journals are also
 * written, compared byte for byte with a fixed layout, and read back as equal records. The last
 * test checks the paths built for stored objects. The tests share only constants, and kOneFile is
 * built from kSha, so kSha has to be defined before it in this file.
 */
#include "format/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corbelwick {
namespace {

// The parentheses matter: they make 64 copies of the letter, where braces would make a string of
// two characters.
const std::string kSha(64, 'a');

// Gives the members without the outer braces, so a test can put others before or after them or
// remove one. The optional notes is left out for the caller to add.
std::string pointer_members() {
  return R"("schema":"corbelwick.ue5.pointer/1","channel":"stable","platform":"win-x64","seq":7,)"
         R"("buildId":"b1","manifestKey":"ue5/builds/win-x64/b1/manifest.json.gz","manifestSha256":")" +
         kSha + R"(","manifestBytes":1234,"minLauncher":"0.2.0","publishedAt":"2026-01-02T03:04:05Z")";
}

// Holds the same values as pointer_members() in declared order, so expect_base_pointer fits both
// forms. Without notes the array has ten elements.
std::string pointer_array(bool with_notes) {
  return R"(["corbelwick.ue5.pointer/1","stable","win-x64",7,"b1","ue5/builds/win-x64/b1/manifest.json.gz",")" +
         kSha + R"(",1234,"0.2.0","2026-01-02T03:04:05Z")" + (with_notes ? R"(,"fixes")" : "") + "]";
}

// Leaves notes out because it is the one field that differs between the cases; callers compare it
// themselves.
void expect_base_pointer(const Pointer& p) {
  EXPECT_EQ(p.schema, kPointerSchema);
  EXPECT_EQ(p.channel, "stable");
  EXPECT_EQ(p.platform, "win-x64");
  EXPECT_EQ(p.seq, 7u);
  EXPECT_EQ(p.buildId, "b1");
  EXPECT_EQ(p.manifestKey, "ue5/builds/win-x64/b1/manifest.json.gz");
  EXPECT_EQ(p.manifestSha256, kSha);
  EXPECT_EQ(p.manifestBytes, 1234u);
  EXPECT_EQ(p.minLauncher, "0.2.0");
  EXPECT_EQ(p.publishedAt, "2026-01-02T03:04:05Z");
}

TEST(PointerReader, ObjectAndArrayForms) {
  struct Case {
    std::string json;
    std::optional<std::string> notes;
  };
  // A missing notes, a null one and an array that stops after ten elements must all give an empty
  // optional. Unknown keys may repeat, though a known one may not.
  const std::vector<Case> cases = {
      {"{" + pointer_members() + "}", std::nullopt},
      {"{" + pointer_members() + R"(,"notes":null})", std::nullopt},
      {"{" + pointer_members() + R"(,"notes":"fixes"})", "fixes"},
      // Any key order, undefined keys (with nested values) passed over, also twice.
      {R"({"notes":"fixes","extra":{"a":[1,{"b":[true,null,-1.5e3,"\u00e9"]}]},"extra":[],)" + pointer_members() + "}",
       "fixes"},
      {" \n\t{" + pointer_members() + "}\r\n ", std::nullopt},
      {pointer_array(false), std::nullopt},
      {pointer_array(true), "fixes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto p = read_pointer(c.json);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(p.has_value()) << p.error();
    expect_base_pointer(*p);
    EXPECT_EQ(p->notes, c.notes);
  }
}

TEST(PointerReader, RecordLevelFailures) {
  const std::string members = pointer_members();
  // The fourth element is where seq belongs, so the string there is refused at its closing quote,
  // byte 51.
  const std::string fourth_string =
      R"(["corbelwick.ue5.pointer/1","stable","win-x64","b1",1])";
  // The columns are computed from the text. For the repeated seq, the brace and the members take
  // size + 1 bytes and `,"seq"` takes 6 more, hence size + 7. A one-element array is told that 11
  // are expected, so the optional notes is counted in the message although ten are enough.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + members + R"(,"seq":8})", "duplicate field `seq` at line 1 column " + std::to_string(members.size() + 7)},
      {R"({"seq":1})", "missing field `schema` at line 1 column 9"},
      {fourth_string, "invalid type: string \"b1\", expected u64 at line 1 column 51"},
      {R"(["corbelwick.ue5.pointer/1"])", "invalid length 1, expected struct Pointer with 11 elements at line 1 column 28"},
      {pointer_array(true).substr(0, pointer_array(true).size() - 1) + R"(,"more"])",
       "trailing characters at line 1 column " + std::to_string(pointer_array(true).size() + 1)},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    const auto p = read_pointer(json);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), error);
  }
}

TEST(PointerReader, MissingSeqNamesIt) {
  std::string members = pointer_members();
  const auto at = members.find(R"("seq":7,)");
  // The 8 bytes are `"seq":7,` with its comma, which leaves the remaining members correctly
  // separated.
  members.erase(at, 8);
  const auto p = read_pointer("{" + members + "}");
  ASSERT_FALSE(p.has_value());
  // The size is taken after the erase; adding the two braces gives the column of the closing one.
  EXPECT_EQ(p.error(), "missing field `seq` at line 1 column " + std::to_string(members.size() + 2));
}

TEST(EnvelopeReader, Reads) {
  // The payload comes back as the text that was given; this reader does not decode it.
  auto e = read_envelope(R"({"schema":"corbelwick.ue5.channel/1","keyId":"47baff6a","payload":"e30=","sig":"AAAA"})");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->schema, kChannelSchema);
  EXPECT_EQ(e->keyId, "47baff6a");
  EXPECT_EQ(e->payload, "e30=");
  EXPECT_EQ(e->sig, "AAAA");
  // The array form follows the order schema, keyId, payload, sig. The schema here is just "a" and
  // is accepted, so checking its value is not the reader's job.
  e = read_envelope(R"(["a","b","c","d"])");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->sig, "d");
}

// --- manifests -----------------------------------------------------------------------------

std::string manifest_json(std::string_view extra_members, std::string_view files,
                          std::string_view schema = kManifestSchema) {
  // The files and the extra members are spliced in as raw JSON text, so a caller can pass
  // malformed or wrongly typed parts. The extra members go last, after files, which lets a test
  // repeat a member that is already present.
  std::string s = R"({"schema":")" + std::string(schema) +
                  R"(","buildId":"b1","platform":"win-x64","createdAt":"2026-01-01T00:00:00Z",)"
                  R"("launch":{"kind":"exe","path":"Game/Game.exe"},"chunking":{"algo":"fastcdc","avg":1048576},)"
                  R"("totals":{"files":1},"files":)" +
                  std::string(files);
  // The comma is added only along with extra members, since a trailing one would make every plain
  // document fail.
  if (!extra_members.empty()) s += "," + std::string(extra_members);
  return s + "}";
}

// The second number of each chunk is its size, and 6 + 4 gives the file's 10 bytes. The first
// chunk has a smaller third number and the second an equal one, so a reader that swapped the two
// would be noticed.
const std::string kOneFile = R"([{"path":"Game/Game.exe","size":10,"sha256":")" + kSha +
                             R"(","exec":true,"chunks":[[")" + kSha + R"(",6,4],[")" + kSha + R"(",4,4]]}])";

TEST(ManifestReader, ReadsAllFields) {
  const auto m = read_manifest(manifest_json(R"("buildInfo":{"engine":"5.4"})", kOneFile));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->buildId, "b1");
  EXPECT_EQ(m->launch.kind, "exe");
  EXPECT_EQ(m->launch.path, "Game/Game.exe");
  // Nested braces whose inner pairs start with a string make nlohmann build an object, so this
  // compares with {"algo":"fastcdc","avg":1048576}.
  EXPECT_EQ(m->chunking, nlohmann::json({{"algo", "fastcdc"}, {"avg", 1048576}}));
  EXPECT_EQ(m->totals, nlohmann::json({{"files", 1}}));
  ASSERT_TRUE(m->buildInfo.has_value());
  EXPECT_EQ(*m->buildInfo, nlohmann::json({{"engine", "5.4"}}));
  ASSERT_EQ(m->files.size(), 1u);
  const auto& f = m->files[0];
  EXPECT_EQ(f.path, "Game/Game.exe");
  EXPECT_EQ(f.size, 10u);
  EXPECT_TRUE(f.exec);
  // Fatal, so that the indexing below cannot run past a shorter list.
  ASSERT_EQ(f.chunks.size(), 2u);
  // The outer parentheses keep the macro from taking the commas inside the braces as separators of
  // its own arguments.
  EXPECT_EQ(f.chunks[0], (Chunk{kSha, 6, 4}));
  EXPECT_EQ(f.chunks[1], (Chunk{kSha, 4, 4}));
}

TEST(ManifestReader, AnyFieldsKeepEveryJsonValue) {
  const auto m = read_manifest(manifest_json(
      R"("chunking":null,"totals":[1,-2,3.5,18446744073709551615,-0,true,"\ud83d\ude00",{"k":{"k":1},"k":2}])", "[]"));
  // The members above repeat chunking/totals: the reader must refuse that.
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().find("duplicate field `chunking`"), std::string::npos);

  // Written out in full because manifest_json() already contains chunking and totals, and a second
  // copy is refused. The launch member uses its array form here.
  const std::string doc =
      R"({"schema":"s","buildId":"b","platform":"p","createdAt":"c","launch":["k","p"],"chunking":null,)"
      R"("totals":[1,-2,3.5,18446744073709551615,-0,true,"\ud83d\ude00",{"k":{"k":1},"k":2}],"files":[]})";
  const auto ok = read_manifest(doc);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // A null chunking counts as present and is kept as a JSON null, unlike the optional buildInfo,
  // for which null means no value.
  EXPECT_TRUE(ok->chunking.is_null());
  const auto& t = ok->totals;
  ASSERT_EQ(t.size(), 8u);
  EXPECT_TRUE(t[0].is_number_unsigned());
  EXPECT_EQ(t[1].get<std::int64_t>(), -2);
  EXPECT_EQ(t[2].get<double>(), 3.5);
  // The largest unsigned 64-bit value has to survive exactly; held as a double it would round up
  // to 18446744073709551616.
  EXPECT_EQ(t[3].get<std::uint64_t>(), 18446744073709551615ULL);
  // An integer cannot hold negative zero, so -0 is kept as floating point.
  EXPECT_TRUE(t[4].is_number_float());
  // The two escapes form one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes
  // these four bytes in UTF-8.
  EXPECT_EQ(t[6].get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(t[7]["k"], 2);  // a later duplicate key replaces the earlier one
  EXPECT_FALSE(ok->buildInfo.has_value());
}

TEST(ManifestReader, OptionalAndRequiredMembers) {
  // Both totals and files are missing, and totals is the one named because it is declared first.
  // The column equals the length of the text, the place of the closing brace.
  const std::string no_totals_no_files =
      R"({"schema":"s","buildId":"b","platform":"p","createdAt":"c","launch":["k","p"],"chunking":1})";
  const std::string no_totals =
      R"({"files":[],"schema":"s","buildId":"b","platform":"p","createdAt":"c","launch":["k","p"],"chunking":1})";
  std::string short_launch = manifest_json("", "[]");
  const std::string launch = R"({"kind":"exe","path":"Game/Game.exe"})";
  // The text searched for must match what manifest_json() writes. If that changed, find would
  // return npos and replace would throw.
  short_launch.replace(short_launch.find(launch), launch.size(), R"(["exe"])");
  // Rows whose failure lies deep inside a document leave out the position, since only the start of
  // the message is compared. A chunk is read from an array of exactly three elements and never
  // from an object, while a file entry takes either form.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {no_totals_no_files, "missing field `totals` at line 1 column " + std::to_string(no_totals_no_files.size())},
      {no_totals, "missing field `totals` at line 1 column " + std::to_string(no_totals.size())},
      {manifest_json("", R"([{"path":"a","size":1,"sha256":"x","exec":false,"chunks":{}}])"),
       "invalid type: map, expected a sequence"},
      {manifest_json("", R"([{"path":"a","size":1,"sha256":"x","exec":false,"chunks":[{"id":"x"}]}])"),
       "invalid type: map, expected tuple struct Chunk"},
      {manifest_json("", R"([{"path":"a","size":1,"sha256":"x","exec":false,"chunks":[["x",1]]}])"),
       "invalid length 2, expected tuple struct Chunk with 3 elements"},
      {manifest_json("", R"([{"path":"a","size":1,"sha256":"x","exec":false,"chunks":[["x",1,1,1]]}])"),
       "trailing characters"},
      {manifest_json("", R"([{"path":"a","size":1,"sha256":"x","exec":1,"chunks":[]}])"),
       "invalid type: integer `1`, expected a boolean"},
      {manifest_json("", R"([["a",1,"x",false]])"), "invalid length 4, expected struct FileEntry with 5 elements"},
      {short_launch, "invalid length 1, expected struct Launch with 2 elements"},
      {manifest_json("", "{}"), "invalid type: map, expected a sequence"},
      {R"(["s","b","p","c",["k","p"],1,2])", "invalid length 7, expected struct Manifest with 9 elements"},
  };
  for (const auto& [json, error] : failures) {
    SCOPED_TRACE(json);
    const auto m = read_manifest(json);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().substr(0, error.size()), error) << m.error();
  }

  // Four ways of having no buildInfo: left out or null, in the object form and in the array form.
  // The array may therefore stop after eight elements, while the seven in the table above are too
  // few.
  for (const std::string& ok : {manifest_json("", "[]"), manifest_json(R"("buildInfo":null)", "[]"),
                                std::string(R"(["s","b","p","c",["k","p"],1,2,[]])"),
                                std::string(R"(["s","b","p","c",["k","p"],1,2,[],null])")}) {
    const auto m = read_manifest(ok);
    ASSERT_TRUE(m.has_value()) << ok << ": " << m.error();
    EXPECT_FALSE(m->buildInfo.has_value());
  }
  const auto with_info = read_manifest(R"(["s","b","p","c",["k","p"],1,2,[],{"x":1}])");
  ASSERT_TRUE(with_info.has_value()) << with_info.error();
  EXPECT_EQ(*with_info->buildInfo, nlohmann::json({{"x", 1}}));
}

TEST(ManifestReader, ChunkSizeValues) {
  // The file's own size is 0 whatever chunk size is put in, and the valid ones below are still
  // read, so the reader does not compare the two.
  const auto file_with_size = [](std::string_view size) {
    return manifest_json("", R"([{"path":"a","size":0,"sha256":"x","exec":false,"chunks":[["x",)" +
                                 std::string(size) + ",1]]}]");
  };
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"\"1\"", "invalid type: string \"1\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& [size, error] : failures) {
    const auto m = read_manifest(file_with_size(size));
    ASSERT_FALSE(m.has_value()) << size;
    EXPECT_EQ(m.error().substr(0, error.size()), error);
  }
  // Covers both ends of the unsigned 64-bit range, so a reader that went through a signed or
  // floating type would fail on the last row.
  for (const auto& [size, value] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"0", 0}, {"16777216", 16777216}, {"18446744073709551615", 18446744073709551615ULL}}) {
    const auto m = read_manifest(file_with_size(size));
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->files.at(0).chunks.at(0).size, value);
  }
}

TEST(ManifestReader, StringEscapesAndUnicode) {
  const auto m = read_manifest(manifest_json(
      "", R"([{"path":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00é€😀","size":0,"sha256":"","exec":false,"chunks":[]}])"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->files[0].path,
            "a\"b\\c/d\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// --- installed.json and journal.json -----------------------------------------------------------

Installed sample_installed() {
  // The seq is the largest unsigned 64-bit value, so both writing and reading are tried at the
  // limit.
  return Installed{std::string(kInstalledSchema), "beta", "win-x64", "b2", 18446744073709551615ULL, kSha,
                   "2026-01-02T03:04:05.123Z", "0.2.1"};
}

TEST(InstalledWriter, ExactLayoutAndRoundTrip) {
  // The member order, the two-space indent and the absence of a final line break are all part of
  // what is compared.
  const std::string expected =
      "{\n"
      "  \"schema\": \"corbelwick.ue5.installed/1\",\n"
      "  \"channel\": \"beta\",\n"
      "  \"platform\": \"win-x64\",\n"
      "  \"buildId\": \"b2\",\n"
      "  \"seq\": 18446744073709551615,\n"
      "  \"manifestSha256\": \"" + kSha + "\",\n"
      "  \"installedAt\": \"2026-01-02T03:04:05.123Z\",\n"
      "  \"launcherVersion\": \"0.2.1\"\n"
      "}";
  EXPECT_EQ(serialize_installed(sample_installed()), expected);
  // Reads the fixed text and not the writer's output, so this half does not depend on the writer.
  const auto back = read_installed(expected);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sample_installed());
}

TEST(InstalledWriter, EscapesAndReadsBackEqual) {
  Installed rec = sample_installed();
  // Mixes characters that must be escaped with ones that must not be: 0x7f, the accented letter
  // and the slash are written as they are, since JSON requires escapes only for quotes,
  // backslashes and bytes below 0x20.
  rec.launcherVersion = "0.2.1 \"quoted\" back\\slash \x01\x1f\b\f\n\r\t\x7f é/";
  const std::string text = serialize_installed(rec);
  EXPECT_NE(text.find(R"("launcherVersion": "0.2.1 \"quoted\" back\\slash \u0001\u001f\b\f\n\r\t)"
                      "\x7f"
                      R"( é/")"),
            std::string::npos)
      << text;
  const auto back = read_installed(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, rec);
}

TEST(JournalWriter, ExactLayoutAndRoundTrip) {
  // One list is empty and the others have two entries, so the layout of both kinds is seen in the
  // same text. The chmod pairs carry both true and false.
  Journal j{std::string(kJournalSchema), "b2", "moving", {"Game/a.pak", "Game/b.pak"}, {},
            {{"Game/run.sh", true}, {"Game/old.sh", false}}, sample_installed()};
  // An empty list stays on its line as [], and a filled one puts each element on its own line,
  // even the two parts of a chmod pair. The nested installed record has the layout it has alone,
  // indented one level further.
  const std::string expected =
      "{\n"
      "  \"schema\": \"corbelwick.ue5.journal/1\",\n"
      "  \"buildId\": \"b2\",\n"
      "  \"state\": \"moving\",\n"
      "  \"moves\": [\n"
      "    \"Game/a.pak\",\n"
      "    \"Game/b.pak\"\n"
      "  ],\n"
      "  \"deletes\": [],\n"
      "  \"chmod\": [\n"
      "    [\n"
      "      \"Game/run.sh\",\n"
      "      true\n"
      "    ],\n"
      "    [\n"
      "      \"Game/old.sh\",\n"
      "      false\n"
      "    ]\n"
      "  ],\n"
      "  \"installed\": {\n"
      "    \"schema\": \"corbelwick.ue5.installed/1\",\n"
      "    \"channel\": \"beta\",\n"
      "    \"platform\": \"win-x64\",\n"
      "    \"buildId\": \"b2\",\n"
      "    \"seq\": 18446744073709551615,\n"
      "    \"manifestSha256\": \"" + kSha + "\",\n"
      "    \"installedAt\": \"2026-01-02T03:04:05.123Z\",\n"
      "    \"launcherVersion\": \"0.2.1\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(serialize_journal(j), expected);
  const auto back = read_journal(expected);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, j);

  // With empty strings and lists and a default installed record, the text must still contain all
  // members, or the reader would report one missing.
  Journal empty{std::string(kJournalSchema), "", "deleting", {}, {}, {}, Installed{}};
  const auto text = serialize_journal(empty);
  EXPECT_NE(text.find("\"moves\": [],\n  \"deletes\": [],\n  \"chmod\": [],\n"), std::string::npos) << text;
  const auto back_empty = read_journal(text);
  ASSERT_TRUE(back_empty.has_value()) << back_empty.error();
  EXPECT_EQ(*back_empty, empty);
}

TEST(JournalReader, StateIsPlainTextAndChmodIsAPair) {
  const std::string installed = serialize_installed(sample_installed());
  // Puts the given chmod text into an otherwise valid journal, so that a failure can come only
  // from that member. The nested record is the real output of serialize_installed().
  const auto doc = [&](std::string_view chmod) {
    return R"({"schema":"corbelwick.ue5.journal/1","buildId":"b","state":"paused","moves":[],"deletes":["x"],"chmod":)" +
           std::string(chmod) + R"(,"installed":)" + installed + "}";
  };
  const auto j = read_journal(doc(R"([["a",true]])"));
  ASSERT_TRUE(j.has_value()) << j.error();
  // The state is kept as whatever text it holds; this word is not one of those used in the other
  // journals here and is still read.
  EXPECT_EQ(j->state, "paused");
  EXPECT_EQ(j->chmod, (std::vector<ChmodEntry>{{"a", true}}));

  // A pair has to be an array of a string and a boolean with nothing after them. The object form,
  // which the records accept, is refused here.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"([["a"]])", "invalid length 1, expected a tuple of size 2"},
      {R"([[]])", "invalid length 0, expected a tuple of size 2"},
      {R"([["a",true,1]])", "trailing characters"},
      {R"([{"path":"a","exec":true}])", "invalid type: map, expected a tuple of size 2"},
      {R"([["a","true"]])", "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& [chmod, error] : failures) {
    const auto bad = read_journal(doc(chmod));
    ASSERT_FALSE(bad.has_value()) << chmod;
    EXPECT_EQ(bad.error().substr(0, error.size()), error) << bad.error();
  }
  // All seven journal members are required, so an array without the installed record fails at its
  // closing bracket, column 27.
  const auto short_journal = read_journal(R"(["s","b","moving",[],[],[]])");
  ASSERT_FALSE(short_journal.has_value());
  EXPECT_EQ(short_journal.error(), "invalid length 6, expected struct Journal with 7 elements at line 1 column 27");
  // Nothing in the installed record is optional either: seven of its eight elements are not
  // enough.
  const auto short_installed = read_installed(R"(["s","c","p","b",1,"m","t"])");
  ASSERT_FALSE(short_installed.has_value());
  EXPECT_EQ(short_installed.error(), "invalid length 7, expected struct Installed with 8 elements at line 1 column 27");
}

// --- keys/trusted.json -------------------------------------------------------------------------

TEST(KeyFileReader, FormsAndRules) {
  // Two rules for repeats meet here. Inside the map a later entry replaces an earlier one, so a
  // ends as "second", while a second `keys` member in the table below is an error. The other
  // members may hold any valid JSON and are ignored.
  const auto keys = read_key_file(
      R"({"note":{"any":["thing"]},"keys":{"b":"B","a":"first","a":"second"},"other":1})");
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(*keys, (std::map<std::string, std::string>{{"a", "second"}, {"b", "B"}}));

  // In the array form the single element is the map itself. White space around and inside it makes
  // no difference.
  const auto array_form = read_key_file(R"( [ {"47baff6a":"key"} ] )");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_EQ(array_form->at("47baff6a"), "key");

  // An empty map is a successful read with no keys, which differs from a missing `keys` member.
  const auto empty = read_key_file(R"({"keys":{}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // For `"keys":[]` the bracket is only looked at, so the failure is placed at the colon, column
  // 8. The number inside the map is read first and reported at itself, column 14.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"[]", "invalid length 0, expected struct File with 1 element at line 1 column 2"},
      {R"([{},{}])", "trailing characters at line 1 column 5"},
      {"{}", "missing field `keys` at line 1 column 2"},
      {R"({"keys":{},"keys":{}})", "duplicate field `keys` at line 1 column 17"},
      {R"({"keys":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"keys":[]})", "invalid type: sequence, expected a map at line 1 column 8"},
      {R"("keys")", "invalid type: string \"keys\", expected struct File at line 1 column 6"},
      {R"({"keys":{"a":"b",}})", "trailing comma at line 1 column 18"},
  };
  for (const auto& [json, error] : failures) {
    const auto r = read_key_file(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error(), error);
  }
}

// --- store keys ----------------------------------------------------------------------------------

TEST(StoreKeys, Templates) {
  // The default key is the one channel_key() would build for the stable channel on win-x64.
  EXPECT_EQ(default_channel_key(), "ue5/channels/stable/win-x64.json");
  EXPECT_EQ(channel_key("beta", "win-x64"), "ue5/channels/beta/win-x64.json");
  EXPECT_EQ(manifest_key("win-x64", "2026.01.02-1"), "ue5/builds/win-x64/2026.01.02-1/manifest.json.gz");
  // An id of the usual 64 characters; its first two, ab, reappear as the directory.
  const std::string id = "ab" + std::string(62, '0');
  // The last two numbers choose the extension. When the third value differs from the size, as with
  // 100 and 40, the name ends in .zst, and when they are equal it ends in .bin.
  EXPECT_EQ(chunk_store_key(Chunk{id, 100, 40}), "ue5/chunks/ab/" + id + ".zst");
  EXPECT_EQ(chunk_store_key(Chunk{id, 100, 100}), "ue5/chunks/ab/" + id + ".bin");
}

}  // namespace
}  // namespace corbelwick
