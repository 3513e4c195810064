/*
 * Exercises UnpackToIncoming, InstallIncoming and SwitchCurrent against a layout where version
 * 1.2.4 is installed and current. Each test builds a gzip-compressed pax archive in memory from a
 * list of Entry values with libarchive, usually with a signed install record listing its regular
 * files. The archive is written to a file and unpacked from an open descriptor. The tests check a
 * good install with its modes and the link switch, a table of unsafe archives, record mismatches
 * and unreadable input, and that every refusal leaves only 1.2.4 behind.
 */
#include "appupdater/unpack/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appupdater/appupdater.h"
#include "base/crypto/crypto.h"
#include "base/testsupport/testsupport.h"

namespace tav::appupdater {
namespace {

namespace fs = std::filesystem;

// Records signed with kSeed verify against Key(); kOtherSeed produces a valid signature from a
// different key, which the request must reject.
const std::string kSeed(32, '\x41');
const std::string kOtherSeed(32, '\x42');
const char kExeText[] = "#!/bin/sh\necho new\n";
const char kDataText[] = "data";

// Every Request() carries this key, so only records signed with kSeed can pass.
std::string Key() { return crypto::Ed25519PublicKey(kSeed).value(); }

// One archive entry as the test writes it.
struct Entry {
  std::string name;
  // type is a libarchive file type (AE_IFREG, AE_IFDIR, AE_IFLNK, ...); perm may include setuid,
  // setgid and sticky bits so the refusals can be tested.
  unsigned type = AE_IFREG;
  unsigned perm = 0644;
  std::string data;
  std::string symlink;   // AE_IFLNK target
  std::string hardlink;  // link to an earlier name
};

Entry File(const std::string& name, const std::string& data, unsigned perm = 0644) {
  return Entry{name, AE_IFREG, perm, data, "", ""};
}
Entry Dir(const std::string& name, unsigned perm = 0755) { return Entry{name, AE_IFDIR, perm, "", "", ""}; }

// A gzip-compressed pax archive of `entries`.
std::string BuildArchive(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive writes into this fixed 1 MiB buffer and reports the length in `used`, so every test
  // archive must compress below that; the string is cut to `used` afterwards.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    // Only regular non-hard-link entries declare their data length; links, folders and devices are
    // written with size 0, so no data follows their header.
    archive_entry_set_size(entry,
                           e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Lists each regular, non-hard-link entry under its name minus the text up to the first '/', with
// its size and SHA-256 hex. For example, "1.2.5/lib/data.bin" becomes "lib/data.bin", and "README"
// (no slash, npos+1 is 0) stays "README". It then signs the encoded record with the record domain
// line.
std::string RecordFor(const std::vector<Entry>& entries, const std::string& version = "1.2.5",
                      const std::string& seed = kSeed) {
  InstallRecord r{"production", "linux/amd64", version, "tavolenda", {}};
  for (const Entry& e : entries) {
    if (e.type != AE_IFREG || !e.hardlink.empty()) continue;
    const std::string rel = e.name.substr(e.name.find('/') + 1);
    r.files.push_back({rel, static_cast<std::int64_t>(e.data.size()), crypto::Sha256Hex(e.data)});
  }
  return SignEnvelope(kRecordDomainLine, EncodeInstallRecord(r), seed).value();
}

// The content of a good release 1.2.5, without its record.
std::vector<Entry> GoodContent() {
  // The executable (0700) and run.sh (0750) carry execute bits, so the unpacker must give them
  // 0755; data.bin keeps 0644.
  return {Dir("1.2.5/"), File("1.2.5/tavolenda", kExeText, 0700), Dir("1.2.5/lib/"),
          File("1.2.5/lib/data.bin", kDataText), File("1.2.5/lib/run.sh", "#!/bin/sh\n", 0750)};
}

std::vector<Entry> WithRecord(std::vector<Entry> content) {
  // The record is computed before it is appended, so it never lists itself, although
  // Unpacked::files includes it.
  content.push_back(File("1.2.5/install-record.json", RecordFor(content)));
  return content;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // lstat does not follow a link, and the 07777 mask keeps the permission and setuid/setgid/sticky
  // bits while dropping the file type bits.
  return st.st_mode & 07777;
}

// A layout with version 1.2.4 installed and current pointing at it.
class UnpackTest : public ::testing::Test {
 protected:
  // Builds versions/1.2.4/tavolenda containing "old" and a relative link current ->
  // "versions/1.2.4", the state each test starts from.
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    root_ = fs::path(tmp_.Path()) / "app";
    fs::create_directories(root_ / "versions" / "1.2.4");
    std::ofstream(root_ / "versions" / "1.2.4" / "tavolenda") << "old";
    fs::create_directory_symlink("versions/1.2.4", root_ / "current");
  }

  // The expected version 1.2.5 matches the top folder name that GoodContent uses; the limits are
  // the defaults.
  UnpackRequest Request() const { return UnpackRequest{Key(), {"production", "1.2.5", "tavolenda"}, {}}; }

  // Writes the archive into a file of its own and unpacks it from the open descriptor.
  Result<Unpacked> Unpack(const std::string& archive_bytes, const UnpackRequest& req) {
    // The archive goes through a real file so the unpacker reads from a descriptor at offset 0, as
    // in production.
    const fs::path file = fs::path(tmp_.Path()) / "release.tar.gz";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << archive_bytes;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto r = UnpackToIncoming(fd, root_ / "versions", req);
    ::close(fd);
    return r;
  }

  // Lists every name in versions, hidden ".incoming-*" folders included, so comparing with
  // {"1.2.4"} also proves that a refused unpack removed its folder.
  std::set<std::string> Versions() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "versions")) out.insert(e.path().filename().string());
    return out;
  }

  testsupport::TempDir tmp_{"tavolenda-unpack"};
  fs::path root_;
};

TEST_F(UnpackTest, InstallsAndSwitches) {
  auto r = Unpack(BuildArchive(WithRecord(GoodContent())), Request());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->incoming.starts_with(".incoming-"));
  // The files are relative to the top folder, sorted, and include the record.
  EXPECT_EQ(r->files, (std::vector<std::string>{"install-record.json", "lib/data.bin", "lib/run.sh", "tavolenda"}));
  // Unpacking alone must not touch current; only InstallIncoming switches it.
  EXPECT_EQ(ReadCurrent(root_).value(), "versions/1.2.4");  // not switched before the install

  ASSERT_FALSE(InstallIncoming(root_, r->incoming, "1.2.5"));
  EXPECT_EQ(ReadCurrent(root_).value(), "versions/1.2.5");
  EXPECT_EQ(Versions(), (std::set<std::string>{"1.2.4", "1.2.5"}));
  const fs::path v = root_ / "versions" / "1.2.5";
  EXPECT_EQ(Slurp(root_ / "current" / "tavolenda"), kExeText);
  EXPECT_EQ(Slurp(v / "lib" / "data.bin"), kDataText);
  EXPECT_EQ(ModeOf(v), 0755U);
  EXPECT_EQ(ModeOf(v / "lib"), 0755U);
  EXPECT_EQ(ModeOf(v / "tavolenda"), 0755U);
  EXPECT_EQ(ModeOf(v / "lib" / "run.sh"), 0755U);
  EXPECT_EQ(ModeOf(v / "lib" / "data.bin"), 0644U);
  EXPECT_EQ(ModeOf(v / "install-record.json"), 0644U);
  // The switch left no temporary link behind.
  std::set<std::string> names;
  // Exactly these two names prove the temporary link used for the switch was renamed away.
  for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"current", "versions"}));

  // The same version again: the rename refuses to replace it and the incoming folder goes away.
  auto again = Unpack(BuildArchive(WithRecord(GoodContent())), Request());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // A non-empty Error is true. Versions() staying the same shows the incoming folder was removed
  // after the refused rename.
  EXPECT_TRUE(InstallIncoming(root_, again->incoming, "1.2.5"));
  EXPECT_EQ(Versions(), (std::set<std::string>{"1.2.4", "1.2.5"}));
  EXPECT_EQ(ReadCurrent(root_).value(), "versions/1.2.5");

  // Switching back to the previous version.
  ASSERT_FALSE(SwitchCurrent(root_, "1.2.4"));
  EXPECT_EQ(Slurp(root_ / "current" / "tavolenda"), "old");
  // A switch to a missing version fails and leaves the earlier link in place.
  EXPECT_TRUE(SwitchCurrent(root_, "9.9.9"));  // no such folder
  EXPECT_EQ(ReadCurrent(root_).value(), "versions/1.2.4");
}

TEST_F(UnpackTest, RefusesAndLeavesNothing) {
  struct Case {
    std::string name;
    std::function<std::vector<Entry>()> entries;  // the record is added from the regular files
    std::string error;                            // the message starts with this
    // Default-initialised to the kMax* values; only the two size cases set smaller ones.
    UnpackLimits limits{};
  };
  // Appends the extra entries after the good content. Because the record is built from all regular
  // files, extras are listed too, so a refusal comes from the safety checks rather than from a
  // record mismatch.
  auto plus = [](std::vector<Entry> extra) {
    std::vector<Entry> all = GoodContent();
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const std::string unsafe = "unsafe update archive: ";
  std::vector<Case> cases = {
      {"absolute name", [&] { return plus({File("/1.2.5/x", "x")}); }, unsafe + "absolute name"},
      {"dot-dot", [&] { return plus({File("1.2.5/../x", "x")}); }, unsafe + "\"1.2.5/../x\" has"},
      {"dot", [&] { return plus({File("./1.2.5/x", "x")}); }, unsafe + "\"./1.2.5/x\" has"},
      {"symbolic link",
       [&] {
         // A link whose target lies outside the layout; only its type should matter.
         return plus({Entry{"1.2.5/l", AE_IFLNK, 0777, "", "/etc/passwd", ""}});
       },
       unsafe + "link"},
      {"hard link",
       [&] {
         // A hard link to an earlier name, written with size 0 and skipped by RecordFor.
         return plus({Entry{"1.2.5/h", AE_IFREG, 0644, "", "", "1.2.5/tavolenda"}});
       },
       unsafe + "link"},
      {"character device",
       [&] {
         return plus({Entry{"1.2.5/c", AE_IFCHR, 0644, "", "", ""}});
       },
       unsafe + "special file"},
      {"fifo",
       [&] {
         return plus({Entry{"1.2.5/f", AE_IFIFO, 0644, "", "", ""}});
       },
       unsafe + "special file"},
      {"setuid", [&] { return plus({File("1.2.5/s", "x", 04755)}); }, unsafe + "setuid"},
      {"setgid folder", [&] { return plus({Dir("1.2.5/g/", 02755)}); }, unsafe + "setuid"},
      {"sticky folder", [&] { return plus({Dir("1.2.5/t/", 01777)}); }, unsafe + "setuid"},
      {"duplicate", [&] { return plus({File("1.2.5/lib/data.bin", "other")}); }, unsafe + "duplicate name"},
      {"duplicate spelled differently", [&] { return plus({File("1.2.5//lib/data.bin", "other")}); },
       unsafe + "duplicate name"},
      {"other top folder", [&] { return plus({File("1.2.6/x", "x")}); }, unsafe + "\"1.2.6/x\" is outside"},
      {"file at the top", [&] { return plus({File("README", "x")}); }, unsafe + "\"README\" is outside"},
      {"top folder a file", [] { return std::vector<Entry>{File("1.2.5", "x")}; }, unsafe + "\"1.2.5\" is outside"},
      {"too many entries",
       [&] {
         std::vector<Entry> all = GoodContent();
         // Fills up with empty folders until there are exactly 256 entries; WithRecord then adds
         // the 257th, one over the limit.
         for (int i = 0; all.size() < 256; ++i) all.push_back(Dir("1.2.5/d" + std::to_string(i) + "/"));
         return all;  // with the record: 257
       },
       unsafe + "more than 256 entries"},
      {"file too large", [&] { return plus({File("1.2.5/big", std::string(1001, 'x'))}); },
       unsafe + "\"1.2.5/big\" is larger than 1000 bytes", UnpackLimits{256, 1000, 1 << 20}},
      {"too much in all",
       [&] {
         // Each 900-byte file stays under the 1000-byte file limit, so only the 2000-byte total
         // can refuse this archive.
         return plus({File("1.2.5/a", std::string(900, 'x')), File("1.2.5/b", std::string(900, 'y'))});
       },
       unsafe + "more than 2000 bytes in all", UnpackLimits{256, 1000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnpackRequest req = Request();
    // Each case runs with its own limits, the defaults for all but the size cases.
    req.limits = c.limits;
    auto r = Unpack(BuildArchive(WithRecord(c.entries())), req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    // After each refusal, nothing new is in versions and current still points at 1.2.4.
    EXPECT_EQ(Versions(), std::set<std::string>{"1.2.4"});
    EXPECT_EQ(ReadCurrent(root_).value(), "versions/1.2.4");
  }
  // The good content passes with these limits where they are large enough (the table's limits
  // are what refused).
  UnpackRequest req = Request();
  req.limits = UnpackLimits{256, 1000, 2000};
  EXPECT_TRUE(Unpack(BuildArchive(WithRecord(GoodContent())), req).ok());
}

TEST_F(UnpackTest, RecordMismatch) {
  struct Case {
    std::string name;
    std::function<std::vector<Entry>()> entries;  // complete, the record included
  };
  // GoodContent itself, called afresh by each case, so a case's edits never reach another.
  auto content = GoodContent;
  const std::vector<Case> cases = {
      {"no record", content},
      {"record of another version",
       [&] {
         auto all = content();
         // The record is signed correctly but names 1.2.6, while the request and the top folder
         // say 1.2.5.
         all.push_back(File("1.2.5/install-record.json", RecordFor(all, "1.2.6")));
         return all;
       }},
      {"record of another key",
       [&] {
         auto all = content();
         // Signed with kOtherSeed, so the signature does not verify against Key().
         all.push_back(File("1.2.5/install-record.json", RecordFor(all, "1.2.5", kOtherSeed)));
         return all;
       }},
      {"file not listed",
       [&] {
         auto all = WithRecord(content());
         // Added after the record was built, so the archive holds a file the record does not list.
         all.push_back(File("1.2.5/extra", "x"));
         return all;
       }},
      {"listed file missing",
       [&] {
         auto all = content();
         all.push_back(File("1.2.5/install-record.json", RecordFor(all)));
         // Index 3 is removed after signing, so the record lists a file the archive lacks.
         all.erase(all.begin() + 3);  // lib/data.bin
         return all;
       }},
      {"content changed",
       [&] {
         auto all = content();
         all.push_back(File("1.2.5/install-record.json", RecordFor(all)));
         // Changed after signing, so both the size (20 bytes instead of 19) and the hash differ
         // from the record.
         all[1].data = "#!/bin/sh\necho evil\n";
         return all;
       }},
      {"executable missing",
       [&] {
         auto all = content();
         // Removed before signing, so the record matches the files exactly, but the expected
         // executable "tavolenda" is absent.
         all.erase(all.begin() + 1);
         all.push_back(File("1.2.5/install-record.json", RecordFor(all)));
         return all;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unpack(BuildArchive(c.entries()), Request());
    ASSERT_FALSE(r.ok());
    // Every kind of mismatch, signature included, gives this same message.
    EXPECT_EQ(r.error().Message(), "install record mismatch");
    EXPECT_EQ(Versions(), std::set<std::string>{"1.2.4"});
  }
}

TEST_F(UnpackTest, UnreadableArchives) {
  const std::string good = BuildArchive(WithRecord(GoodContent()));
  for (const std::string& bytes :
       {std::string("not an archive at all"), good.substr(0, good.size() / 2), std::string()}) {
    auto r = Unpack(bytes, Request());
    ASSERT_FALSE(r.ok());
    // A cut archive may fail while reading or be refused by a check first, so either prefix is
    // accepted.
    EXPECT_TRUE(r.error().Message().starts_with("reading update archive: ") ||
                r.error().Message().starts_with("unsafe update archive: "))
        << r.error().Message();
    EXPECT_EQ(Versions(), std::set<std::string>{"1.2.4"});
  }
  UnpackRequest bad = Request();
  // "1.2" is not of the form X.Y.Z, so even a good archive is refused, with exactly this message.
  bad.want.version = "1.2";
  EXPECT_EQ(Unpack(good, bad).error().Message(), "invalid version");
}

}  // namespace
}  // namespace tav::appupdater
