/*
 * Turns JSON text into record structs, or into an error string when the text does not fit. The
 * public functions at the end pass the text and one record reader to json::run_reader. Records
 * with fixed member names are described by a table that pairs a name with a lambda filling that
 * member, and read_record works from the table. Nesting comes from a lambda calling another
 * reader, so a manifest leads to its file entries and those to their chunks. Chunks, chmod pairs
 * and the key map have no fixed member names, so their readers drive the Reader step by step.
 */
#include "format/records.hpp"

#include <array>
#include <cstdint>

#include "format/json_reader.hpp"

namespace corbelwick {

namespace {

using json::Field;
using json::read_list;
using json::read_record;
using json::Reader;

// ---- the records ------------------------------------------------------------------------------

void read_chunk(Reader& r, Chunk& out) {
  // A chunk is an array read by position, so the order of the reads below is the format: id, size,
  // storedSize. Nothing returns after a failed check, so the code relies on invalid_type and
  // short_array_error not coming back.
  if (r.peek_ws() != '[') r.invalid_type("tuple struct Chunk");
  r.enter_nested();
  r.advance();
  // Shared by the three next_element calls, which need to know whether an element has come before;
  // a fresh flag for each call would lose that.
  bool first = true;
  constexpr std::string_view kLength = ", expected tuple struct Chunk with 3 elements";
  if (!r.next_element(first)) r.short_array_error("invalid length 0" + std::string(kLength));
  json::read_string_field(r, out.id);
  if (!r.next_element(first)) r.short_array_error("invalid length 1" + std::string(kLength));
  json::read_u64_field(r, out.size);
  // The number in the message is how many elements were read before the array ended: ["ab", 10]
  // passes the first two checks and fails here with "invalid length 2, expected tuple struct Chunk
  // with 3 elements".
  if (!r.next_element(first)) r.short_array_error("invalid length 2" + std::string(kLength));
  json::read_u64_field(r, out.storedSize);
  r.end_seq();
  r.leave_nested();
}

// Reads a path and its exec flag by position, in the same way as read_chunk. For example,
// ["bin/run", true] fills both members, while ["bin/run"] stops at the second next_element with
// "invalid length 1".
void read_chmod(Reader& r, ChmodEntry& out) {
  if (r.peek_ws() != '[') r.invalid_type("a tuple of size 2");
  r.enter_nested();
  r.advance();
  bool first = true;
  if (!r.next_element(first)) r.short_array_error("invalid length 0, expected a tuple of size 2");
  json::read_string_field(r, out.path);
  if (!r.next_element(first)) r.short_array_error("invalid length 1, expected a tuple of size 2");
  json::read_bool_field(r, out.exec);
  r.end_seq();
  r.leave_nested();
}

// Gives read_list an element reader of the form it takes as a template argument, a function of
// Reader and element; the journal's moves and deletes use it.
void read_string_element(Reader& r, std::string& out) { json::read_string_field(r, out); }

void read_launch(Reader& r, Launch& out) {
  // The table is built on the first call and kept for later ones. Its lambdas therefore take the
  // reader and the record as parameters: a captured reference would still point at the first
  // call's objects.
  static const std::array<Field<Launch>, 2> fields{{
      {"kind", [](Reader& rr, Launch& o) { json::read_string_field(rr, o.kind); }},
      {"path", [](Reader& rr, Launch& o) { json::read_string_field(rr, o.path); }},
  }};
  read_record(r, out, "struct Launch", "struct Launch with 2 elements", fields);
}

void read_file_entry(Reader& r, FileEntry& out) {
  // The array size and the count in the message passed to read_record are separate literals, so a
  // new member means changing both. Too many rows do not compile, but too few leave an empty row
  // at the end.
  static const std::array<Field<FileEntry>, 5> fields{{
      {"path", [](Reader& rr, FileEntry& o) { json::read_string_field(rr, o.path); }},
      {"size", [](Reader& rr, FileEntry& o) { json::read_u64_field(rr, o.size); }},
      {"sha256", [](Reader& rr, FileEntry& o) { json::read_string_field(rr, o.sha256); }},
      {"exec", [](Reader& rr, FileEntry& o) { json::read_bool_field(rr, o.exec); }},
      {"chunks", [](Reader& rr, FileEntry& o) { read_list<Chunk, read_chunk>(rr, o.chunks); }},
  }};
  read_record(r, out, "struct FileEntry", "struct FileEntry with 5 elements", fields);
}

void read_envelope_record(Reader& r, Envelope& out) {
  static const std::array<Field<Envelope>, 4> fields{{
      {"schema", [](Reader& rr, Envelope& o) { json::read_string_field(rr, o.schema); }},
      {"keyId", [](Reader& rr, Envelope& o) { json::read_string_field(rr, o.keyId); }},
      {"payload", [](Reader& rr, Envelope& o) { json::read_string_field(rr, o.payload); }},
      {"sig", [](Reader& rr, Envelope& o) { json::read_string_field(rr, o.sig); }},
  }};
  read_record(r, out, "struct Envelope", "struct Envelope with 4 elements", fields);
}

void read_pointer_record(Reader& r, Pointer& out) {
  // Only notes has an optional reader, and its row also carries the extra true; the two go
  // together, as they do for buildInfo in the manifest table.
  static const std::array<Field<Pointer>, 11> fields{{
      {"schema", [](Reader& rr, Pointer& o) { json::read_string_field(rr, o.schema); }},
      {"channel", [](Reader& rr, Pointer& o) { json::read_string_field(rr, o.channel); }},
      {"platform", [](Reader& rr, Pointer& o) { json::read_string_field(rr, o.platform); }},
      {"seq", [](Reader& rr, Pointer& o) { json::read_u64_field(rr, o.seq); }},
      {"buildId", [](Reader& rr, Pointer& o) { json::read_string_field(rr, o.buildId); }},
      {"manifestKey", [](Reader& rr, Pointer& o) { json::read_string_field(rr, o.manifestKey); }},
      {"manifestSha256", [](Reader& rr, Pointer& o) { json::read_string_field(rr, o.manifestSha256); }},
      {"manifestBytes", [](Reader& rr, Pointer& o) { json::read_u64_field(rr, o.manifestBytes); }},
      {"minLauncher", [](Reader& rr, Pointer& o) { json::read_string_field(rr, o.minLauncher); }},
      {"publishedAt", [](Reader& rr, Pointer& o) { json::read_string_field(rr, o.publishedAt); }},
      {"notes", [](Reader& rr, Pointer& o) { json::read_optional_string_field(rr, o.notes); }, true},
  }};
  read_record(r, out, "struct Pointer", "struct Pointer with 11 elements", fields);
}

void read_manifest_record(Reader& r, Manifest& out) {
  // The schema is only stored here; parse_manifest compares it with kManifestSchema after the
  // whole record has been read.
  static const std::array<Field<Manifest>, 9> fields{{
      {"schema", [](Reader& rr, Manifest& o) { json::read_string_field(rr, o.schema); }},
      {"buildId", [](Reader& rr, Manifest& o) { json::read_string_field(rr, o.buildId); }},
      {"platform", [](Reader& rr, Manifest& o) { json::read_string_field(rr, o.platform); }},
      {"createdAt", [](Reader& rr, Manifest& o) { json::read_string_field(rr, o.createdAt); }},
      {"launch", [](Reader& rr, Manifest& o) { read_launch(rr, o.launch); }},
      {"chunking", [](Reader& rr, Manifest& o) { json::read_any_field(rr, o.chunking); }},
      {"totals", [](Reader& rr, Manifest& o) { json::read_any_field(rr, o.totals); }},
      {"files", [](Reader& rr, Manifest& o) { read_list<FileEntry, read_file_entry>(rr, o.files); }},
      {"buildInfo", [](Reader& rr, Manifest& o) { json::read_optional_any_field(rr, o.buildInfo); }, true},
  }};
  read_record(r, out, "struct Manifest", "struct Manifest with 9 elements", fields);
}

// Serves both read_installed and the journal's installed member, so a change to this table alters
// both formats.
void read_installed_record(Reader& r, Installed& out) {
  static const std::array<Field<Installed>, 8> fields{{
      {"schema", [](Reader& rr, Installed& o) { json::read_string_field(rr, o.schema); }},
      {"channel", [](Reader& rr, Installed& o) { json::read_string_field(rr, o.channel); }},
      {"platform", [](Reader& rr, Installed& o) { json::read_string_field(rr, o.platform); }},
      {"buildId", [](Reader& rr, Installed& o) { json::read_string_field(rr, o.buildId); }},
      {"seq", [](Reader& rr, Installed& o) { json::read_u64_field(rr, o.seq); }},
      {"manifestSha256", [](Reader& rr, Installed& o) { json::read_string_field(rr, o.manifestSha256); }},
      {"installedAt", [](Reader& rr, Installed& o) { json::read_string_field(rr, o.installedAt); }},
      {"launcherVersion", [](Reader& rr, Installed& o) { json::read_string_field(rr, o.launcherVersion); }},
  }};
  read_record(r, out, "struct Installed", "struct Installed with 8 elements", fields);
}

void read_journal_record(Reader& r, Journal& out) {
  static const std::array<Field<Journal>, 7> fields{{
      {"schema", [](Reader& rr, Journal& o) { json::read_string_field(rr, o.schema); }},
      {"buildId", [](Reader& rr, Journal& o) { json::read_string_field(rr, o.buildId); }},
      {"state", [](Reader& rr, Journal& o) { json::read_string_field(rr, o.state); }},
      {"moves", [](Reader& rr, Journal& o) { read_list<std::string, read_string_element>(rr, o.moves); }},
      {"deletes", [](Reader& rr, Journal& o) { read_list<std::string, read_string_element>(rr, o.deletes); }},
      {"chmod", [](Reader& rr, Journal& o) { read_list<ChmodEntry, read_chmod>(rr, o.chmod); }},
      {"installed", [](Reader& rr, Journal& o) { read_installed_record(rr, o.installed); }},
  }};
  read_record(r, out, "struct Journal", "struct Journal with 7 elements", fields);
}

using KeyMap = std::map<std::string, std::string>;

// The "keys" member: an object of id -> key text; a later duplicate id replaces the earlier one.
void read_key_map(Reader& r, KeyMap& out) {
  // Ids are free-form, so no field table can list them and the object is walked by hand. An empty
  // object leaves the map as it was.
  if (r.peek_ws() != '{') r.invalid_type("a map");
  r.enter_nested();
  r.advance();
  bool first = true;
  while (r.next_key(first)) {
    // The id is copied into its own string before the reader moves on to the colon and the value.
    std::string id(r.read_string());
    r.colon();
    // Indexing creates the entry before its value is read. With {"a":"x","a":"y"} the second pass
    // gets the same slot again, and "a" ends as "y".
    json::read_string_field(r, out[id]);
  }
  r.advance();  // '}'
  r.leave_nested();
}

// The record is the map itself rather than a struct around it, so the single "keys" row passes its
// target straight on to read_key_map.
void read_key_file_record(Reader& r, KeyMap& out) {
  static const std::array<Field<KeyMap>, 1> fields{{
      {"keys", [](Reader& rr, KeyMap& o) { read_key_map(rr, o); }},
  }};
  read_record(r, out, "struct File", "struct File with 1 element", fields);
}

}  // namespace

std::expected<Envelope, std::string> read_envelope(std::string_view text) {
  return json::run_reader<Envelope>(text, read_envelope_record);
}
std::expected<Pointer, std::string> read_pointer(std::string_view text) {
  return json::run_reader<Pointer>(text, read_pointer_record);
}
// parse_manifest frees the decompressed text right after this call and goes on using the result,
// so a Manifest must own its strings and never point into the text. The text may also be cut
// short, because gunzip stops at kMaxManifestJson bytes without setting an error.
std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  return json::run_reader<Manifest>(text, read_manifest_record);
}
std::expected<Installed, std::string> read_installed(std::string_view text) {
  return json::run_reader<Installed>(text, read_installed_record);
}
std::expected<Journal, std::string> read_journal(std::string_view text) {
  return json::run_reader<Journal>(text, read_journal_record);
}
std::expected<std::map<std::string, std::string>, std::string> read_key_file(std::string_view text) {
  return json::run_reader<KeyMap>(text, read_key_file_record);
}

}  // namespace corbelwick
