/*
 * Checks how a directory becomes a tar build context and how ensureImage uses it. The tarDir tests
 * build a tree in a temporary directory, archive it and inspect the result twice: readTar gives
 * libarchive's merged view of the entries, and typeFlags walks the raw 512-byte headers to show
 * which record kinds were written. Pure helpers for build output and relative paths are tested
 * with tables. The ensureImage tests run against a scripted fake Engine and compare both the error
 * text and the requests sent, and a last test repeats the main path on a real Engine.
 */
#include "docker/image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <archive.h>
#include <archive_entry.h>

#include "engine_support.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeEngine;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// One entry of an archive as libarchive reads it back.
struct Entry {
  // Directories come back with a trailing slash, so a lookup has to use "a/" and not "a".
  std::string name;
  mode_t type = 0;
  int perm = 0;
  int64_t size = 0;
  std::string symlink;
  std::string uname, gname;
  int64_t uid = 0, gid = 0;
  int64_t mtime = 0;
  long mtimeNsec = 0;
  // A plain ustar header has no room for access or change times, so either flag being set means
  // extra metadata was written.
  bool atimeSet = false, ctimeSet = false;
  std::string content;
  int format = 0;  // as libarchive reports it; stays "pax" once one pax record was read
};

// Reads the whole archive back, in archive order. Problems are recorded as test failures and not
// thrown, so the caller still gets the entries read up to that point. The tar string must stay
// alive during the call because libarchive reads straight from its memory.
std::vector<Entry> readTar(const std::string& tar) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK)
      << archive_error_string(a);
  // The entry belongs to the archive handle and is reused for the next header, so whatever is
  // needed later is copied into Entry.
  archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry x;
    x.name = archive_entry_pathname(e);
    x.type = archive_entry_filetype(e);
    x.perm = archive_entry_perm(e);
    x.size = archive_entry_size(e);
    // libarchive returns null for a text that is absent, and a std::string must not be assigned a
    // null pointer; the field then stays empty.
    if (const char* s = archive_entry_symlink(e)) x.symlink = s;
    if (const char* s = archive_entry_uname(e)) x.uname = s;
    if (const char* s = archive_entry_gname(e)) x.gname = s;
    x.uid = archive_entry_uid(e);
    x.gid = archive_entry_gid(e);
    x.mtime = archive_entry_mtime(e);
    x.mtimeNsec = archive_entry_mtime_nsec(e);
    x.atimeSet = archive_entry_atime_is_set(e);
    x.ctimeSet = archive_entry_ctime_is_set(e);
    x.format = archive_format(a);
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      x.content.append(buf, n);
    out.push_back(std::move(x));
  }
  // The loop ends on any result other than OK, so this tells a proper end of archive from a
  // damaged or cut one.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// The type flags of the raw headers, pax extension headers ('x') included.
std::string typeFlags(const std::string& tar) {
  // Works on the bytes and not through libarchive, which folds an 'x' record into the entry after
  // it and so would hide it.
  std::string flags;
  size_t off = 0;
  // The archive ends with zero-filled blocks, so a header whose name starts with a NUL byte ends
  // the walk, as does a rest shorter than one header.
  while (off + 512 <= tar.size() && tar[off] != '\0') {
    flags += tar[off + 156];
    // The size field is 12 bytes of octal text at offset 124; the type flag read above sits at
    // offset 156.
    size_t size = std::stoul(tar.substr(off + 124, 12), nullptr, 8);
    // Content is padded to whole blocks: size 3 gives 512 + 512 = 1024 bytes to the next header,
    // size 0 gives just 512, and size 513 gives 512 + 1024.
    off += 512 + (size + 511) / 512 * 512;
  }
  return flags;
}

void setMtime(const std::string& path, time_t sec, long nsec) {
  // The first element is the access time, the second the modification time. The no-follow flag
  // below would stamp a symbolic link itself and not its target.
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Covers ordering, modes, links, ownership and time rounding with one tree. The names are chosen
// so that sorting full paths as plain strings would give another order than walking directory by
// directory.
TEST(TarDir, WritesTheTreeInWalkOrderWithItsMetadata) {
  TempDir t;
  std::string root = t / "ctx";
  WriteFile(root + "/a/z.txt", "zed");
  WriteFile(root + "/a-b", "dash");
  WriteFile(root + "/a.txt", "dot");
  WriteFile(root + "/B", "upper");
  WriteFile(root + "/.hidden", "");
  WriteFile(root + "/setuid", "#!/bin/sh\n", 04755);
  WriteFile(root + "/docker/worker.Dockerfile", "FROM scratch\n", 0600);
  fs::create_directories(root + "/shared");
  ::chmod((root + "/shared").c_str(), 03775);  // setgid and sticky
  fs::create_symlink("a/z.txt", root + "/link");
  fs::create_symlink("/nowhere/at/all", root + "/dangling");
  // mkfifo applies the umask, and 0640 passes through the common 022 unchanged, so the mode can be
  // compared exactly below.
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0640), 0);
  setMtime(root + "/a.txt", 1000, 600'000'000);  // rounds up
  setMtime(root + "/B", 2000, 400'000'000);      // rounds down

  std::string tar;
  ASSERT_TRUE(tarDir(tar, root));
  auto entries = readTar(tar);
  std::vector<std::string> names;
  for (const auto& e : entries)
    names.push_back(e.name);
  // Per directory in byte order, each directory's entries right after it: "a/z.txt" comes
  // before "a-b" although '-' sorts before '/'.
  EXPECT_THAT(names,
              ElementsAre(".hidden", "B", "a/", "a/z.txt", "a-b", "a.txt", "dangling", "docker/",
                          "docker/worker.Dockerfile", "fifo", "link", "setuid", "shared/"));

  // The lambda returns a reference, so the fallback has to be static to outlive the call.
  // ADD_FAILURE is used because the ASSERT macros cannot return from a function that yields a
  // value.
  auto find = [&](const std::string& n) -> const Entry& {
    for (const auto& e : entries) {
      if (e.name == n) return e;
    }
    static Entry none;
    ADD_FAILURE() << "no entry " << n;
    return none;
  };
  // Sizes are the byte counts of the contents written above: "zed" is 3, the shell line with its
  // newline 10, "FROM scratch" with its newline 13. Directories, links and the fifo carry no
  // content and so have size 0.
  struct Want {
    std::string name;
    mode_t type;
    int perm;
    int64_t size;
    std::string symlink;
  } wants[] = {
      {"a/", AE_IFDIR, 0755, 0, ""},
      {"a/z.txt", AE_IFREG, 0644, 3, ""},
      {"setuid", AE_IFREG, 04755, 10, ""},
      {"docker/worker.Dockerfile", AE_IFREG, 0600, 13, ""},
      {"shared/", AE_IFDIR, 03775, 0, ""},
      {"link", AE_IFLNK, 0777, 0, "a/z.txt"},
      {"dangling", AE_IFLNK, 0777, 0, "/nowhere/at/all"},
      {"fifo", AE_IFIFO, 0640, 0, ""},
  };
  for (const auto& w : wants) {
    const Entry& e = find(w.name);
    EXPECT_EQ(e.type, w.type) << w.name;
    EXPECT_EQ(e.perm, w.perm) << w.name;
    EXPECT_EQ(e.size, w.size) << w.name;
    EXPECT_EQ(e.symlink, w.symlink) << w.name;
  }
  EXPECT_EQ(find("a/z.txt").content, "zed");
  EXPECT_EQ(find("setuid").content, "#!/bin/sh\n");
  // Archive times are whole seconds rounded to the nearest: 1000.6 s becomes 1001 and 2000.4 s
  // stays 2000.
  EXPECT_EQ(find("a.txt").mtime, 1001);
  EXPECT_EQ(find("B").mtime, 2000);

  for (const auto& e : entries) {
    struct stat st;
    std::string path = root + "/" + e.name;
    // lstat and not stat, since "dangling" has no target and a link's own owner is what the
    // archive should hold.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The owner names are expected to be "root" whoever runs the test, while the numeric ids are
    // those of the file on disk.
    EXPECT_EQ(e.uname, "root") << e.name;
    EXPECT_EQ(e.gname, "root") << e.name;
    EXPECT_EQ(e.uid, st.st_uid) << e.name;
    EXPECT_EQ(e.gid, st.st_gid) << e.name;
    EXPECT_EQ(e.mtimeNsec, 0) << e.name;
    EXPECT_FALSE(e.atimeSet) << e.name;
    EXPECT_FALSE(e.ctimeSet) << e.name;
  }
  // One flag per entry in the order listed above: '0' is a regular file, '5' a directory, '2' a
  // symbolic link and '6' a fifo.
  EXPECT_EQ(typeFlags(tar), "0050002506205") << "plain ustar headers, no pax records";
  EXPECT_EQ(entries.front().format, ARCHIVE_FORMAT_TAR_USTAR);
}

TEST(TarDir, UsesPaxOnlyWhereUstarDoesNotFit) {
  TempDir t;
  // A ustar name field holds 100 bytes, and the separate prefix field can only help where the path
  // has a slash to split at. This name has 120 bytes and no slash, so it needs a pax record.
  std::string longName(120, 'n');
  WriteFile(t / longName, "long");
  WriteFile(t / "short", "s");
  std::string tar;
  ASSERT_TRUE(tarDir(tar, t.path()));
  auto entries = readTar(tar);
  // Two entries although three headers are written: libarchive applies the 'x' record to the file
  // that follows it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, longName);
  EXPECT_EQ(entries[0].content, "long");
  EXPECT_EQ(entries[1].name, "short");
  EXPECT_EQ(typeFlags(tar), "x00") << "one pax record, for the long name only";
}

TEST(TarDir, EmptyContextHasNoEntries) {
  TempDir t;
  std::string tar;
  // The trailing slash must make no difference, and the root directory itself gets no entry.
  ASSERT_TRUE(tarDir(tar, t.path() + "/"));
  EXPECT_TRUE(readTar(tar).empty());
  EXPECT_FALSE(tar.empty());  // the end-of-archive marker
}

TEST(TarDir, FailsOnWhatCannotBeArchived) {
  TempDir t;
  WriteFile(t / "a/ok.txt", "fine");
  std::string sockPath = t / "a/agent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array (108 bytes on Linux), so the temporary directory needs a short
  // path; a longer one would be cut and the socket would appear under another name than sockPath.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  // Binding is what creates the socket file. It stays on disk when the descriptor is closed, until
  // something unlinks it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::string tar;
  auto s = tarDir(tar, t.path());
  ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), sockPath + ": sockets cannot be archived");

  auto missing = tarDir(tar, t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + (t / "nope") + ": no such file or directory");
}

// Each line of the body is judged by itself. The message in errorDetail wins over error unless it
// is empty, and lines that are not JSON objects, or that hold a wrong type, are passed over. In
// the fifth case the second line is skipped although its "error" is valid text, because its
// errorDetail is not an object.
TEST(BuildOutput, FirstErrorLineDecides) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{\"stream\":\"Step 1/2\"}\r\n{\"error\":\"first\"}\r\n"
       "{\"errorDetail\":{\"message\":\"second\"},\"error\":\"second\"}\r\n",
       "first"},
      {R"({"errorDetail":{"message":"detailed"},"error":"short"})", "detailed"},
      {R"({"errorDetail":{"message":""},"error":"short"})", "short"},
      {"not json\n\n{\"stream\":\"ok\"}\n{\"error\":\"real\"}\n{\"error\":\"cut", "real"},
      {"{\"error\":5}\n{\"errorDetail\":\"text\",\"error\":\"x\"}\n{\"error\":\"typed\"}", "typed"},
      {"null\n[1]\n{\"error\":\"\"}\n", ""},
      {"{\"stream\":\"Successfully built\"}\n", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractBuildError(c.body), c.want) << c.body;
}

// Works on the text of the paths alone. "/ctx//a/./b/../Dockerfile" is first cleaned to
// "/ctx/a/Dockerfile", which gives "a/Dockerfile" under "/ctx/"; from "/a/b" to "/a/c/Dockerfile"
// one level goes up and then down into c.
TEST(RelPath, RelatesLexically) {
  struct Case {
    std::string base, target, want;
  } cases[] = {
      {"/app/build", "/app/build/docker/worker.Dockerfile", "docker/worker.Dockerfile"},
      {"/ctx/", "/ctx//a/./b/../Dockerfile", "a/Dockerfile"},
      {"/a/b", "/a/c/Dockerfile", "../c/Dockerfile"},
      {"ctx", "ctx/Dockerfile", "Dockerfile"},
      {".", "Dockerfile", "Dockerfile"},
      {"/a", "/a", "."},
  };
  for (const auto& c : cases) {
    auto r = detail::RelPath(c.base, c.target);
    ASSERT_TRUE(r) << c.base << " " << c.target << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
  }
  auto mixed = detail::RelPath("/ctx", "docker/Dockerfile");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "Rel: can't make docker/Dockerfile relative to /ctx");
  // Going from ".." back to here would need the name of the current directory, which the text does
  // not contain.
  EXPECT_FALSE(detail::RelPath("..", "Dockerfile"));
}

// Script for a fake Engine that already lists an image, so ensureImage ends after its first
// request.
constexpr const char* imageListed =
    R"({"routes": [{"path": "/images/json", "body": [{"Id": "sha256:1"}]}]})";

// The failure paths of ensureImage and what each one sends to the Engine.
TEST(EnsureImage, AnswersEachFailureWithItsOwnText) {
  TempDir t;
  WorkerImage good{t / "ctx/docker/worker.Dockerfile", t / "ctx"};
  WriteFile(good.dockerfile, "FROM scratch\n");
  WorkerImage missing{t / "nope/worker.Dockerfile", t / "nope"};
  // An absolute Dockerfile with a relative context: the file exists, so the check for it passes
  // and the failure comes from relating the two paths.
  WorkerImage unrelated{good.dockerfile, "ctx"};
  WorkerImage sockets{t / "sock/Dockerfile", t / "sock"};
  WriteFile(sockets.dockerfile, "FROM scratch\n");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (t / "sock/s").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* what;
    std::string script;
    WorkerImage image;
    std::string want;  // "" for success
    // The requests expected, in order. Every local failure leaves only the image check here, which
    // shows that nothing was posted before the context was ready.
    std::vector<std::string> sent;
  } cases[] = {
      {"image present, Dockerfile missing", imageListed, missing, "", {"GET images"}},
      {"image check fails",
       R"({"routes": [{"path": "/images/json", "status": 500, "body": {"message": "down"}}]})",
       good,
       "Error response from daemon: down",
       {"GET images"}},
      {"Dockerfile missing",
       "{}",
       missing,
       "worker Dockerfile missing at " + missing.dockerfile + ": stat " + missing.dockerfile +
           ": no such file or directory",
       {"GET images"}},
      {"paths cannot be related",
       "{}",
       unrelated,
       "Rel: can't make " + good.dockerfile + " relative to ctx",
       {"GET images"}},
      {"context holds a socket",
       "{}",
       sockets,
       "build context " + sockets.buildContext + ": " + (t / "sock/s") +
           ": sockets cannot be archived",
       {"GET images"}},
      {"build refused",
       R"({"routes": [{"path": "/build", "status": 500, "body": {"message": "no space"}}]})",
       good,
       "docker build: Error response from daemon: no space",
       {"GET images", "POST build"}},
      {"build reports an error",
       R"({"routes": [{"path": "/build", "raw": "{\"stream\":\"Step 1/1\"}\r\n{\"errorDetail\":{\"message\":\"COPY failed\"},\"error\":\"COPY failed\"}\r\n"}]})",
       good,
       "docker build failed: COPY failed",
       {"GET images", "POST build"}},
      {"build succeeds", "{}", good, "", {"GET images", "POST build"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so its request log starts empty.
    FakeEngine fake(c.script);
    auto cli = fake.Client("1.45");
    Context ctx;
    auto s = ensureImage(*cli, ctx, c.image);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
    } else {
      EXPECT_FALSE(s) << c.what;
      if (!s) {
        EXPECT_EQ(s.error().message(), c.want) << c.what;
      }
    }
    std::vector<std::string> sent;
    for (const auto& r : fake.Requests()) {
      // Reduces a request to its first path part after the version: "/v1.45/images/json" loses
      // "/v1.45/" and is cut at the next slash to "images", and "/v1.45/build?t=..." is cut at the
      // question mark to "build".
      std::string path = r.path.substr(r.path.find('/', 1) + 1);
      sent.push_back(r.method + " " + path.substr(0, path.find_first_of("/?")));
    }
    EXPECT_EQ(sent, c.sent) << c.what;
  }
  ::close(fd);
}

TEST(EnsureImage, SendsTheContextWithTheRelativeDockerfile) {
  TempDir t;
  WorkerImage image{t / "build/docker/worker.Dockerfile", t / "build"};
  WriteFile(image.dockerfile, "FROM scratch\n");
  WriteFile(t / "build/app/main.txt", "main");
  FakeEngine fake;
  auto cli = fake.Client("1.45");
  Context ctx;
  ASSERT_TRUE(ensureImage(*cli, ctx, image));
  auto r = fake.Requests();
  // The first request is the image check, the second the build.
  ASSERT_EQ(r.size(), 2u);
  // Colon and slash inside the query values must arrive percent-encoded, and the Dockerfile is
  // named relative to the context.
  EXPECT_EQ(r[1].path, "/v1.45/build?t=velk-worker%3Alatest&dockerfile=docker%2Fworker.Dockerfile");
  EXPECT_EQ(r[1].contentType, "application/x-tar");
  std::string tar;
  // Archiving the same unchanged tree again must give identical bytes, so nothing that varies
  // between runs may enter the archive.
  ASSERT_TRUE(tarDir(tar, image.buildContext));
  EXPECT_EQ(r[1].body, tar);
}

// With a real Engine: the first build error is reported, a good context builds, and what the
// image holds is what the context held, symbolic links with their targets included.
TEST(EnsureImageReal, BuildsFromTheContextAndReportsTheFirstError) {
  VELK_NEED_DOCKERD(d);
  auto cli = testing::ClientFor(d.host);
  ASSERT_TRUE(cli);
  Context ctx;
  // An image left over from an earlier run would make ensureImage return at once, and neither
  // build below would take place.
  testing::HttpUnix(d.socket, "DELETE", "/images/velk-worker:latest?force=1");
  ASSERT_EQ(imageExists(*cli, ctx), false);

  TempDir t;
  WorkerImage good = testing::MakeWorkerContext(t / "ctx");
  WorkerImage bad = good;
  bad.dockerfile = t / "ctx/docker/bad.Dockerfile";
  // Both COPY lines would fail, but the build stops at the first, so only that name may appear in
  // the message.
  WriteFile(bad.dockerfile, "FROM scratch\nCOPY no-such-file /x\nCOPY no-such-other /y\n");
  auto failed = ensureImage(*cli, ctx, bad);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("docker build failed: "));
  EXPECT_THAT(failed.error().message(), HasSubstr("no-such-file"));
  EXPECT_THAT(failed.error().message(), ::testing::Not(HasSubstr("no-such-other")));
  EXPECT_EQ(imageExists(*cli, ctx), false);

  auto built = ensureImage(*cli, ctx, good);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(imageExists(*cli, ctx), true);
  // /bin/sh is itself a link to busybox: the container would not even start without targets.
  EXPECT_EQ(testing::RunInWorker(*cli, {"sh", "-c",
                                        "test \"$(readlink /payload/link)\" = sub/file.txt || "
                                        "exit 2; test \"$(cat /payload/link)\" = 'payload file' "
                                        "|| exit 3; test -f /payload/sub/file.txt || exit 4"}),
            0);
  // An image that exists is not rebuilt, whatever its Dockerfile says now.
  EXPECT_TRUE(ensureImage(*cli, ctx, bad));
}

}  // namespace
}  // namespace velk
