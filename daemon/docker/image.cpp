/*
 * Makes sure the worker image exists, building it through the Engine when it is absent.
 * ensureImage asks for the image first, then packs the build context into an in-memory tar, sends
 * that with the Dockerfile's path relative to the context, and searches the build output for an
 * error. The tar comes from a recursive walk that feeds one libarchive writer, whose bytes are
 * appended to a string the caller owns. The first failure in the walk ends it, and system call
 * failures carry the operation, the path and the reason.
 */
#include "docker/image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>

#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"

namespace velk {

namespace bj = boost::json;

namespace {

constexpr size_t tarCopyBufferSize = 64 * 1024;  // bytes per read of a file's content

// archive_write_free also closes a writer that is still open, which can call appendToString once
// more, so the output string must outlive the writer.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The write callback for tarDir, where user is its output string. Returning n tells libarchive
// that the whole block was taken; a smaller number would count as a short write.
la_ssize_t appendToString(archive*, void* user, const void* data, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// The message belongs to the archive and may be null, so it is copied into the Error while the
// archive is still alive.
Error archiveError(archive* a, std::string_view name) {
  const char* msg = archive_error_string(a);
  return Error(fmt::format("{}: {}", name, msg ? msg : "cannot archive"));
}

// readlink neither terminates its result nor reports truncation, so only an answer shorter than
// the buffer is known to be complete. The hint is just a starting size: with 0 the buffer has 65
// bytes, a target of 64 fits, and one of 65 or more is read again with 130.
Result<std::string> readLink(const std::string& path, size_t hint) {
  std::string buf(std::max<size_t>(hint, 64) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error(detail::PathError("readlink", path, errno)));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// One walk of a build context into an open archive.
class TarWalk {
 public:
  TarWalk(archive* a, std::string root) : a_(a), root_(std::move(root)) {}

  // Archives the entries under the directory rel ("" for the root), in byte order of names.
  Status Dir(const std::string& rel) {
    std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
    if (!d) return Fail(Error(detail::PathError("open", path, errno)));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because emplace_back in between may change it.
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) return Fail(Error(detail::PathError("readdirent", path, errno)));
    // Closed before the recursion, so a deep tree does not hold one open descriptor per level.
    d.reset();
    // Sorting makes the order of entries independent of the order in which the filesystem lists
    // them.
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
    for (const auto& n : names) {
      auto st = Entry(rel.empty() ? n : rel + "/" + n);
      if (!st) return st;
    }
    return {};
  }

 private:
  // Writes one entry, and for a directory everything below it. lstat describes a symlink itself,
  // so links are archived as links and never followed.
  Status Entry(const std::string& rel) {
    std::string path = root_ + "/" + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return Fail(Error(detail::PathError("lstat", path, errno)));
    }
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    mode_t type = st.st_mode & S_IFMT;
    std::string name = rel;
    switch (type) {
      case S_IFREG:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The header announces this size before any content is read, and Content gets the same
        // value as its limit.
        archive_entry_set_size(e.get(), st.st_size);
        break;
      case S_IFDIR:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        // The trailing slash goes into the archived name only; rel stays without it because Dir
        // appends "/" and the child's name.
        name += '/';
        break;
      case S_IFLNK: {
        // The link's own target: an empty one would hand the build a broken link.
        auto target = readLink(path, static_cast<size_t>(st.st_size));
        if (!target) return Fail(target.error());
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_copy_symlink(e.get(), target->c_str());
        break;
      }
      case S_IFCHR:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_rdev(e.get(), st.st_rdev);
        break;
      case S_IFBLK:
        archive_entry_set_filetype(e.get(), AE_IFBLK);
        archive_entry_set_rdev(e.get(), st.st_rdev);
        break;
      case S_IFIFO:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
      case S_IFSOCK:
        // This fails the whole walk rather than skipping the entry, since Dir returns the first
        // error it gets.
        return Failf("{}: sockets cannot be archived", path);
      default:
        return Failf("{}: unknown file type", path);
    }
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    // To the nearest second: tar headers carry whole seconds.
    time_t mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500'000'000 ? 1 : 0);
    // A file changed at 10.5 s is stored as 11, one changed at 10.4 s as 10.
    archive_entry_set_mtime(e.get(), mtime, 0);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    archive_entry_copy_uname(e.get(), "root");
    archive_entry_copy_gname(e.get(), "root");

    if (type == S_IFREG) {
      // Opened before the header goes out, so an unreadable file leaves no half entry.
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0) return Fail(Error(detail::PathError("open", path, errno)));
      // Codes below ARCHIVE_WARN are failures; a mere warning still wrote the header, so the walk
      // goes on.
      if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return Fail(archiveError(a_, path));
      auto copied = Content(fd.get(), path, st.st_size);
      if (!copied) return copied;
      return {};
    }
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return Fail(archiveError(a_, path));
    // The directory's own entry is already written, so it precedes its children in the archive.
    if (type == S_IFDIR) return Dir(rel);
    return {};
  }

  // Copies at most the size the header announced; a file that shrank meanwhile is padded by
  // libarchive, one that grew is cut, so the archive stays well-formed.
  Status Content(int fd, const std::string& path, off_t size) {
    std::vector<char> buf(tarCopyBufferSize);
    off_t left = size;
    // A file of 100 KiB takes a read of up to 64 KiB and then at least one for the rest; left caps
    // each read so that growth is not copied.
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error(detail::PathError("read", path, errno)));
      }
      if (n == 0) break;
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) {
        return Fail(archiveError(a_, path));
      }
      left -= n;
    }
    return {};
  }

  // Borrowed from tarDir, which keeps the writer alive for the whole walk.
  archive* a_;
  std::string root_;
};

}  // namespace

// Appends to out without clearing it. After a failure out may hold part of an archive, so callers
// must check the status before using it.
Status tarDir(std::string& out, const std::string& dir) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return Fail(Error("cannot create a tar writer"));
  // Restricted pax writes plain ustar headers and adds extended ones only for entries that need
  // them, such as very long names.
  archive_write_set_format_pax_restricted(a.get());
  // No padding of the last block: the Engine reads to the end-of-archive marker.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
    return Fail(archiveError(a.get(), dir));
  }
  std::string root = dir;
  // Without the trailing slash lstat examines the path itself, where with one it would follow a
  // symlink. The size check keeps "/" from becoming empty.
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return Fail(Error(detail::PathError("lstat", root, errno)));
  // The context itself gets no entry; a context that is not a directory has nothing under it.
  Status walked = S_ISDIR(st.st_mode) ? TarWalk(a.get(), root).Dir("") : Status();
  archive_write_close(a.get());  // the end-of-archive marker; its failure is of no use
  return walked;
}

// A failed query stays an error and is not taken for a missing image, so it does not start a
// build.
Result<bool> imageExists(Engine& cli, const Context& ctx) {
  auto n = cli.ImageCount(ctx, workerImage);
  if (!n) return Fail(n.error());
  return *n > 0;
}

// Returns at once when the image is there. The Dockerfile is checked before the context is packed,
// so a missing one fails early with a clear message.
Status ensureImage(Engine& cli, const Context& ctx, const WorkerImage& image) {
  auto exists = imageExists(cli, ctx);
  if (!exists) return Fail(exists.error());
  if (*exists) return {};

  struct stat st;
  if (::stat(image.dockerfile.c_str(), &st) != 0) {
    Error cause(detail::PathError("stat", image.dockerfile, errno));
    return Fail(
        Error::Prefix(fmt::format("worker Dockerfile missing at {}", image.dockerfile), cause));
  }
  // The Engine looks the Dockerfile up inside the tar, whose names are relative to the context, so
  // the host path cannot be sent as it is.
  auto rel = detail::RelPath(image.buildContext, image.dockerfile);
  if (!rel) return Fail(rel.error());

  std::string body;
  if (auto tarred = tarDir(body, image.buildContext); !tarred) {
    return Fail(Error::Prefix(fmt::format("build context {}", image.buildContext), tarred.error()));
  }
  Log("spawn: building worker image {} from {} (context {}, {} bytes)", workerImage,
      image.dockerfile, image.buildContext, body.size());
  auto began = std::chrono::steady_clock::now();
  auto took = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  // Success here means only that the Engine accepted the build. A step that fails later is
  // reported inside the output, which is why extractBuildError has to look at it as well.
  auto output = cli.ImageBuild(ctx, body, workerImage, *rel, buildContextReadLimit);
  std::string failure;
  if (!output) {
    failure = "docker build: " + output.error().message();
  } else if (std::string msg = extractBuildError(*output); !msg.empty()) {
    failure = "docker build failed: " + msg;
  }
  if (!failure.empty()) {
    Log("spawn: worker image build failed after {:.1f} s: {}", took(), failure);
    // The call's own error is prefixed as an Error object; only a failure found in the output is
    // built from the logged text.
    if (!output) return Fail(Error::Prefix("docker build", output.error()));
    return Fail(Error(std::move(failure)));
  }
  Log("spawn: worker image {} built in {:.1f} s", workerImage, took());
  return {};
}

namespace {

// One line of build output, read as a record with an optional string "error" and an optional
// object "errorDetail" with an optional string "message". A member of another type makes the
// whole line undecodable, as it would for a typed decoder.
bool decodeBuildLine(std::string_view line, std::string& error, std::string& detailMessage) {
  auto v = json::Parse(line);
  if (!v) return false;
  // A null line counts as a record with no members, and a null member below counts as absent.
  if (v->is_null()) return true;
  if (!v->is_object()) return false;
  const bj::object& o = v->as_object();
  if (const bj::value* e = o.if_contains("error"); e && !e->is_null()) {
    if (!e->is_string()) return false;
    error = std::string(e->as_string());
  }
  if (const bj::value* d = o.if_contains("errorDetail"); d && !d->is_null()) {
    // error may already be filled in when this returns false, so the caller must ignore both
    // strings then.
    if (!d->is_object()) return false;
    if (const bj::value* m = d->as_object().if_contains("message"); m && !m->is_null()) {
      if (!m->is_string()) return false;
      detailMessage = std::string(m->as_string());
    }
  }
  return true;
}

}  // namespace

// The first line that carries a message decides, and later ones are ignored. Lines that do not
// decode are skipped. With both members present, {"error":"failed","errorDetail":{"message":"exit
// 1"}} gives "exit 1". An empty result means that no error was found.
std::string extractBuildError(std::string_view body) {
  std::string found;
  ForEachPart(body, '\n', [&](std::string_view line) {
    if (!found.empty()) return;
    std::string error, detailMessage;
    if (!decodeBuildLine(line, error, detailMessage)) return;
    found = !detailMessage.empty() ? detailMessage : error;
  });
  return found;
}

namespace detail {

// Compares the two cleaned paths part by part, as text. From "/ctx" to "/ctx/docker/Dockerfile"
// the result is "docker/Dockerfile".
Result<std::string> RelPath(std::string_view basePath, std::string_view targPath) {
  std::string base = CleanPath(basePath);
  std::string targ = CleanPath(targPath);
  if (targ == base) return std::string(".");
  // An empty base is used up from the start, so a relative target such as "a/b" comes back whole.
  if (base == ".") base.clear();
  auto cannot = [&] { return Failf("Rel: can't make {} relative to {}", targPath, basePath); };
  bool baseRooted = !base.empty() && base.front() == '/';
  bool targRooted = !targ.empty() && targ.front() == '/';
  if (baseRooted != targRooted) return cannot();
  // Skip the leading parts the two share.
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // b0 to bi and t0 to ti bound the current part of each path. Equal paths returned above, so a
  // differing part is always reached and the loop ends.
  for (;;) {
    while (bi < bl && base[bi] != '/')
      ++bi;
    while (ti < tl && targ[ti] != '/')
      ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Leaving a ".." in base would need the name of a directory that the text does not give.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // From "/a/b/c" to "/a/d", "b/c" is left of base. Its one slash gives "../..", and the rest of
  // the target makes it "../../d".
  if (b0 != bl) {
    // Climb out of what is left of base, then down into what is left of target.
    size_t seps = static_cast<size_t>(std::count(base.begin() + b0, base.end(), '/'));
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k)
      out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

// Lowers only an ASCII capital at the start, so "No such file or directory" reads "open /x: no
// such file or directory" within a longer message.
std::string PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return fmt::format("{} {}: {}", op, path, reason);
}

}  // namespace detail

}  // namespace velk
