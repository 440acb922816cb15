#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "format/records.hpp"

namespace corbelwick {
namespace {

// gzip member of `data`, produced by zlib; `feed` is called repeatedly for long inputs.
std::string gzip(std::string_view data, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// gzip member of `first` followed by `count` repetitions of `block`. Each piece is compressed
// on its own (a full flush lets no reference cross it), so the block is compressed once and its
// bytes repeated: hundreds of MiB of output cost almost nothing to build.
std::string gzip_blocks(const std::string& first, const std::string& block, std::size_t count) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const auto compress = [&](const std::string& in, int flush) {
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  out += compress(first, Z_FULL_FLUSH);
  const std::string body = compress(block, Z_FULL_FLUSH);
  for (std::size_t i = 0; i < count; ++i) out += body;
  out += compress("", Z_FINISH);
  deflateEnd(&zs);

  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(first.data()), static_cast<uInt>(first.size()));
  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  std::uint64_t total = first.size();
  for (std::size_t i = 0; i < count; ++i) {
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
    total += block.size();
  }
  for (const std::uint64_t v : {static_cast<std::uint64_t>(crc), total}) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  }
  return out;
}

const std::string kManifest =
    R"({"schema":"corbelwick.ue5.manifest/1","buildId":"b1","platform":"win-x64","createdAt":"t",)"
    R"("launch":{"kind":"exe","path":"Game.exe"},"chunking":{},"totals":{},"files":[]})";

// A header with the given flag byte and optional fields, followed by a deflate body and trailer
// taken from a zlib-made member of `data`.
std::string with_header(std::string_view data, unsigned char flags, const std::string& fields) {
  const std::string member = gzip(data);
  std::string header = member.substr(0, 10);
  header[3] = static_cast<char>(flags);
  return header + fields + member.substr(10);
}

std::string malformed_text(const Result<Manifest>& r) {
  if (r.has_value()) return "(read)";
  EXPECT_EQ(r.error().kind(), ErrorKind::Malformed);
  return r.error().display();
}

TEST(ParseManifest, ReadsValidMembers) {
  const auto m = parse_manifest(gzip(kManifest));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->buildId, "b1");

  // Optional header fields, and bytes after the member, are accepted.
  const std::string name = std::string(65535, 'n') + '\0';
  const std::string comment = "a comment" + std::string(1, '\0');
  const std::string extra("\x04\x00" "abcd", 6);
  for (const auto& bytes : {with_header(kManifest, 0x04, extra), with_header(kManifest, 0x08, name),
                            with_header(kManifest, 0x18, name + comment), gzip(kManifest) + "trailing junk"}) {
    const auto r = parse_manifest(bytes);
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }

  // A header checksum that matches.
  std::string header = gzip(kManifest).substr(0, 10);
  header[3] = 0x02;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), 10);
  std::string hcrc = {static_cast<char>(crc & 0xFF), static_cast<char>((crc >> 8) & 0xFF)};
  EXPECT_TRUE(parse_manifest(header + hcrc + gzip(kManifest).substr(10)).has_value());
  hcrc[0] = static_cast<char>(hcrc[0] ^ 1);
  EXPECT_EQ(malformed_text(parse_manifest(header + hcrc + gzip(kManifest).substr(10))),
            "the build data is malformed: manifest gzip: invalid gzip header");
}

// The member with its trailer's length field replaced.
std::string with_length(std::string member, std::size_t length) {
  for (int k = 0; k < 4; ++k) member[member.size() - 4 + k] = static_cast<char>((length >> (8 * k)) & 0xFF);
  return member;
}

TEST(ParseManifest, GzipFailures) {
  const std::string good = gzip(kManifest);
  const auto flip = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  std::string bad_method = good;
  bad_method[2] = 7;
  std::string reserved_flag = good;
  reserved_flag[3] = static_cast<char>(0x20);
  // A final block of the reserved type 3.
  const std::string bad_block = good.substr(0, 10) + std::string("\x07\x00\x00\x00", 4) + good.substr(good.size() - 8);

  const std::string header_error = "the build data is malformed: manifest gzip: invalid gzip header";
  const std::string deflate_error = "the build data is malformed: manifest gzip: corrupt deflate stream";
  const std::string checksum_error =
      "the build data is malformed: manifest gzip: corrupt gzip stream does not have a matching checksum";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", header_error},
      {kManifest, header_error},
      {good.substr(0, 9), header_error},
      {flip(0), header_error},
      {bad_method, header_error},
      {reserved_flag, header_error},
      {std::string("\x1f\x8b\x08\x08\0\0\0\0\0\xff", 10) + "no terminator", header_error},
      {with_header(kManifest, 0x04, "\xff"), header_error},
      {with_header(kManifest, 0x08, std::string(65536, 'n') + '\0'),
       "the build data is malformed: manifest gzip: gzip header field too long"},
      {with_header(kManifest, 0x10, std::string(70000, 'c') + '\0'),
       "the build data is malformed: manifest gzip: gzip header field too long"},
      {bad_block, deflate_error},
      {good.substr(0, 12), deflate_error},
      {good.substr(0, good.size() - 9), deflate_error},
      {good.substr(0, good.size() - 8), checksum_error},
      {good.substr(0, good.size() - 1), checksum_error},
      {flip(good.size() - 8), checksum_error},  // CRC-32
      {flip(good.size() - 1), checksum_error},  // length
      // A length field that promises one byte more or less than the member holds, with the
      // checksum intact.
      {with_length(good, kManifest.size() + 1), checksum_error},
      {with_length(good, kManifest.size() - 1), checksum_error},
      {with_length(good, 0), checksum_error},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(malformed_text(parse_manifest(cases[i].first)), cases[i].second);
  }
}

TEST(ParseManifest, JsonAndSchemaFailures) {
  EXPECT_EQ(malformed_text(parse_manifest(gzip("{\"schema\":1}"))),
            "the build data is malformed: manifest: invalid type: integer `1`, expected a string at line 1 column 11");
  EXPECT_EQ(malformed_text(parse_manifest(gzip(""))),
            "the build data is malformed: manifest: EOF while parsing a value at line 1 column 0");
  std::string v2 = kManifest;
  v2.replace(v2.find("manifest/1"), 10, "manifest/2");
  EXPECT_EQ(malformed_text(parse_manifest(gzip(v2))),
            "the build data is malformed: unknown manifest schema corbelwick.ue5.manifest/2");
}

TEST(ParseManifest, OutputBeyondTheLimitIsNotRead) {
  // The helper's members are sound below the limit.
  const auto small = parse_manifest(gzip_blocks(kManifest, std::string(1000, ' '), 3));
  ASSERT_TRUE(small.has_value()) << small.error().display();

  // 300 MiB of blanks: reading stops at 256 MiB and the JSON reader finds no value. The
  // trailer is wrong on purpose: the part past the limit, trailer included, is never read.
  const std::string blanks(1 << 20, ' ');
  std::string bomb = gzip_blocks(blanks, blanks, 299);
  bomb[bomb.size() - 5] = static_cast<char>(bomb[bomb.size() - 5] ^ 0xFF);
  EXPECT_EQ(malformed_text(parse_manifest(bomb)),
            "the build data is malformed: manifest: EOF while parsing a value at line 1 column 268435456");
}

}  // namespace
}  // namespace corbelwick
