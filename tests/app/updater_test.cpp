// The updater: versions, manifests, the check against a loopback HTTPS
// endpoint, and installs of signed packages into a temporary install folder,
// with every refusal leaving the install as it was and no download behind.
#include "app/updater.h"

#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/semver.h"
#include "common/child_process.h"
#include "support/minisign_signer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kestrin_test {
namespace {

namespace fs = std::filesystem;
namespace updater = kestrin_app::updater;
namespace semver = kestrin_app::semver;

// Finds the program through the search path and returns its standard output. A program that cannot
// be started or exits with an error is recorded as a non-fatal failure with its error text, and
// the caller carries on with whatever output there was, or an empty string.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = args;
  options.search_path = true;
  auto out = kestrin_common::run_and_capture(options);
  EXPECT_TRUE(out && out->success()) << program << (out ? ": " + out->err : "");
  return out ? out->out : std::string();
}

// Binary mode keeps the bytes of packages unchanged. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a content mismatch and not as an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What an install folder of `version` holds: the marker, an executable that
// says its version, and a resource file.
void write_install_tree(const fs::path& dir, const std::string& version) {
  // Creating the nested folder creates dir itself too, so the caller need not. Calling this on an
  // existing install rewrites the same files, which one test uses to restore a removed marker.
  fs::create_directories(dir / "resources");
  write_file(dir / "kestrin-install.json",
             R"({"version":")" + version + R"(","target":"linux-x86_64"})");
  // A shell script stands as the executable, so a test can run the installed program and learn
  // from its output which version is in place.
  write_file(dir / "kestrin", "#!/bin/sh\necho " + version + "\n");
  // These flags add up to mode 0755. Without the execute bits the installed script could not be
  // run after an update.
  fs::permissions(dir / "kestrin", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  write_file(dir / "resources" / "data.txt", "resources of " + version + "\n");
}

// A package of an install folder, as the release process makes one.
fs::path make_package(const fs::path& work, const std::string& version,
                      const std::function<void(const fs::path&)>& change = {}) {
  const fs::path tree = work / ("tree-" + version);
  write_install_tree(tree, version);
  // The change is applied after the tree is complete and before it is packed, so a package can
  // lack a file and still be signed correctly afterwards.
  if (change) change(tree);
  const fs::path package = work / ("kestrin-" + version + ".tar.gz");
  // The folder's entries at the archive's root (no "./" entry of its own).
  std::vector<std::string> args{"-czf", package.string(), "-C", tree.string()};
  // Only bare names are passed, and they resolve inside the tree because of the -C option above.
  // Packing "." instead would add an entry for the folder itself.
  for (const auto& entry : fs::directory_iterator(tree)) args.push_back(entry.path().filename().string());
  run("tar", args);
  return package;
}

// The updater under test is given the public half of kReleaseKey. kOtherKey makes signatures that
// are well formed but come from a key the updater does not accept.
const MinisignSigner kReleaseKey(0x41, 0x0a);
const MinisignSigner kOtherKey(0x42, 0x0b);

TEST(Semver, OrdersByPrecedence) {
  const std::vector<std::string> ascending = {
      "0.1.0-alpha",    "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta",    "0.1.0-beta.2",
      "0.1.0-beta.9",   "0.1.0-beta.11", "0.1.0-beta.24",    "0.1.0-rc.1",    "0.1.0",
      "0.1.1",          "0.2.0",         "1.0.0-0",          "1.0.0",         "10.0.0"};
  // Comparing neighbours is enough to pin the whole ascending list. Numeric parts must compare as
  // numbers: beta.9 comes before beta.11, while a text comparison would put "11" first. A release
  // such as 0.1.0 follows all its own pre-releases.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = semver::parse(ascending[i]);
    const auto b = semver::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(semver::compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(semver::compare(*b, *a) > 0);
  }
  // Build metadata after "+" takes no part in precedence, so the two versions are equal.
  EXPECT_TRUE(semver::compare(*semver::parse("1.2.3+build.5"), *semver::parse("1.2.3")) == 0);
  // Covers missing parts, leading zeros in the core and in a numeric pre-release part, empty
  // pre-release parts, a non-ASCII letter, a "v" prefix, a fourth number and a negative one.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-beta..1", "1.2.3-01",
                          "1.2.3-bé", "v1.2.3", "1.2.3.4", "1.2.-3"}) {
    EXPECT_FALSE(semver::parse(bad)) << bad;
  }
}

TEST(UpdaterManifest, RequiredFieldsAndTheirForms) {
  const std::string signature = kReleaseKey.sign("x");
  // The manifest may carry the signature as its plain text or as base64 of that text. Both forms
  // must come out of parsing as the same string.
  const auto encoded = kestrin_common::minisign::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()});
  // Adds the braces, so the cases below list fields only.
  auto manifest = [](const std::string& fields) { return updater::parse_manifest("{" + fields + "}"); };
  // Ends with a comma so that a signature field can follow directly. The case without any
  // signature cuts that last character off to keep the JSON valid.
  const std::string good = R"("version":"0.1.0-beta.25","target":"linux-x86_64",)"
                           R"("url":"https://example.test/k.tar.gz",)";

  // dump() quotes the signature and escapes its line breaks, which may not stand raw inside a JSON
  // string.
  auto plain = manifest(good + R"("signature":)" + nlohmann::json(signature).dump());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->signature, signature);
  auto base64 = manifest(good + R"("signature":")" + encoded + R"(","notes":"新功能","size":12)");
  ASSERT_TRUE(base64) << base64.error();
  EXPECT_EQ(base64->signature, signature);
  EXPECT_EQ(base64->notes, "新功能");
  EXPECT_EQ(base64->size, 12u);

  struct Refused {
    std::string body;
    std::string message;
  };
  // An empty signature and an absent one give the same message. The HTTP address and the bad
  // version come with a usable signature, so each of those bodies has a single reason to be
  // refused.
  for (const auto& c : std::vector<Refused>{
           {good + R"("signature":"")", "更新清单缺少签名，不能安装。"},
           {good.substr(0, good.size() - 1), "更新清单缺少签名，不能安装。"},
           {R"("version":"0.1.0-beta.25","target":"linux-x86_64","url":"http://example.test/k.tar.gz","signature":")" +
                encoded + "\"",
            "更新包地址必须使用 HTTPS：http://example.test/k.tar.gz"},
           {R"("version":"latest","target":"linux-x86_64","url":"https://e.test/k.tar.gz","signature":")" +
                encoded + "\"",
            "更新清单的版本号无效：latest"},
           {good + R"("signature":"@@@")", "更新包的签名格式无效。"},
       }) {
    const auto parsed = manifest(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(parsed.error(), c.message);
  }
  // Broken JSON is compared by prefix only, since the text after the colon depends on the details
  // of the parse error.
  EXPECT_TRUE(updater::parse_manifest("{\"version\":").error().starts_with("更新清单无法读取："));
}

TEST(UpdaterEndpoint, PlaceholdersAreFilled) {
  EXPECT_EQ(updater::endpoint_url("https://u.test/functions/v1/kestrin-update?target={{target}}"
                                  "&arch={{arch}}&current_version={{current_version}}",
                                  "0.1.0-beta.24"),
            "https://u.test/functions/v1/kestrin-update?target=linux&arch=x86_64"
            "&current_version=0.1.0-beta.24");
}

// A temporary install of version 0.1.0-beta.24 and a place for packages.
struct InstallFixture {
  // Must stay the first member: install, work and location are initialised from it in declaration
  // order. Work lies beside "opt" and not inside it, so packages made there do not appear in
  // beside().
  TempDir root;
  fs::path install = root.path() / "opt" / "kestrin";
  fs::path work = root.path() / "work";
  updater::InstallLocation location{install, "kestrin"};

  InstallFixture() {
    write_install_tree(install, "0.1.0-beta.24");
    fs::create_directories(work);
  }

  // The installed tree as (path, content) pairs.
  std::map<std::string, std::string> installed() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
      // Only regular files are collected, keyed by their path relative to the install. An empty
      // folder or a changed permission does not show in the comparison.
      if (entry.is_regular_file()) out[fs::relative(entry.path(), install).string()] = read(entry.path());
    }
    return out;
  }

  // Names beside the install other than the install itself.
  std::vector<std::string> beside() const {
    // An update stages its files next to the install, so a name in this list after a refusal means
    // the staging folder was not cleaned up.
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(install.parent_path())) {
      if (entry.path() != install) out.push_back(entry.path().filename().string());
    }
    return out;
  }
};

// The signature covers the file as it is at this moment; a package changed afterwards no longer
// matches it. The version is taken as given and is not read from the package, so a caller can make
// the two disagree.
updater::Manifest manifest_for(const fs::path& package, const std::string& version,
                               const MinisignSigner& key = kReleaseKey) {
  updater::Manifest m;
  m.version = version;
  m.target = "linux-x86_64";
  m.url = "https://updates.test/" + package.filename().string();
  m.signature = key.sign_file(package);
  return m;
}

kestrin_common::minisign::PublicKey release_key() {
  return *kestrin_common::minisign::parse_public_key(kReleaseKey.public_key_text());
}

// Follows a full replacement: the new files are in place, the old tree has moved to the previous
// folder, and only the explicit removal at the end deletes it.
TEST(UpdaterInstall, ASignedPackageIsSwitchedInAndTheOldVersionWaitsBeside) {
  InstallFixture f;
  const auto package = make_package(f.work, "0.1.0-beta.25");
  auto done = updater::install_package(f.location, package, manifest_for(package, "0.1.0-beta.25"),
                                       release_key());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read(f.install / "kestrin"), "#!/bin/sh\necho 0.1.0-beta.25\n");
  EXPECT_EQ(read(f.install / "resources" / "data.txt"), "resources of 0.1.0-beta.25\n");
  // Running the program, beyond reading it, shows that the execute bits survived packing and
  // unpacking.
  EXPECT_EQ(run((f.install / "kestrin").string(), {}), "0.1.0-beta.25\n");
  // The previous version stays until the new one has started.
  const fs::path previous = updater::previous_dir(f.location);
  EXPECT_EQ(previous, f.install.parent_path() / ".kestrin.previous");
  EXPECT_EQ(read(previous / "kestrin"), "#!/bin/sh\necho 0.1.0-beta.24\n");
  // The whole list is compared, so a staging folder left next to the previous version would fail
  // here as well.
  EXPECT_EQ(f.beside(), std::vector<std::string>{".kestrin.previous"});
  // The install folder keeps its permissions.
  struct stat info {};
  ASSERT_EQ(::stat(f.install.c_str(), &info), 0);
  // The mask keeps only the permission bits of st_mode. A folder made by mkdtemp starts as 0700,
  // so one switched in without adjusting its mode would lock other users out and fail this
  // comparison.
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  updater::remove_previous_version(f.location);
  EXPECT_TRUE(f.beside().empty());
}

struct Refusal {
  // Also becomes the last part of the GoogleTest test name, so it must be unique within the suite
  // and use only letters, digits and underscores.
  const char* name;
  // Makes the package and its manifest; the package may differ from what was signed.
  std::function<std::pair<fs::path, updater::Manifest>(const fs::path& work)> make;
  // Compared as a prefix of the error, so a case may leave out a tail that depends on paths or
  // tool output.
  std::string message;
};

class UpdaterRefusal : public ::testing::TestWithParam<Refusal> {};

// Runs one refusal from package to message, then compares the install file by file with its state
// before the attempt.
TEST_P(UpdaterRefusal, LeavesTheInstallAsItWas) {
  InstallFixture f;
  const auto before = f.installed();
  // make writes only below the work folder, which is outside both the install and the folder
  // around it, so the snapshot taken before it stays a valid reference.
  auto [package, manifest] = GetParam().make(f.work);
  auto done = updater::install_package(f.location, package, manifest, release_key());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with(GetParam().message)) << done.error();
  EXPECT_EQ(f.installed(), before);
  EXPECT_TRUE(f.beside().empty()) << "a staging folder was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRefusal,
    ::testing::Values(
        Refusal{"OneByteChanged",
                [](const fs::path& work) {
                  const auto package = make_package(work, "0.1.0-beta.25");
                  auto manifest = manifest_for(package, "0.1.0-beta.25");
                  std::string bytes = read(package);
                  // The manifest was signed before this change. XOR with 1 always alters the byte
                  // while the length stays the same, so only the content differs from what was
                  // signed.
                  bytes[bytes.size() / 2] ^= 0x01;
                  write_file(package, bytes);
                  return std::pair{package, manifest};
                },
                "更新包的签名与内容不符"},
        Refusal{"AnotherKey",
                [](const fs::path& work) {
                  const auto package = make_package(work, "0.1.0-beta.25");
                  // The signature is correct for these bytes, but the key that made it is not the
                  // one passed to install_package, which must give its own message and not the one
                  // for altered content.
                  return std::pair{package, manifest_for(package, "0.1.0-beta.25", kOtherKey)};
                },
                "更新包不是用 Kestrin 的发布密钥签名的"},
        Refusal{"NotASignature",
                [](const fs::path& work) {
                  const auto package = make_package(work, "0.1.0-beta.25");
                  auto manifest = manifest_for(package, "0.1.0-beta.25");
                  // A comment line alone, with no signature data after it, has to be refused as a
                  // format error and not as a mismatch.
                  manifest.signature = "untrusted comment: nothing\n";
                  return std::pair{package, manifest};
                },
                "更新包的签名格式无效"},
        Refusal{"VersionInsideDiffers",
                [](const fs::path& work) {
                  // The marker inside says beta.23 while the manifest promises beta.25. The
                  // signature is valid, so the refusal has to come from comparing the two versions
                  // after unpacking.
                  const auto package = make_package(work, "0.1.0-beta.23");
                  return std::pair{package, manifest_for(package, "0.1.0-beta.25")};
                },
                "更新包的版本（0.1.0-beta.23）与更新清单（0.1.0-beta.25）不符。"},
        Refusal{"NoExecutable",
                [](const fs::path& work) {
                  // The executable is removed before packing and the package is signed afterwards,
                  // so the signature holds and the completeness check is what refuses it.
                  const auto package = make_package(
                      work, "0.1.0-beta.25", [](const fs::path& tree) { fs::remove(tree / "kestrin"); });
                  return std::pair{package, manifest_for(package, "0.1.0-beta.25")};
                },
                "更新包内容不完整：缺少可执行文件 kestrin。"},
        Refusal{"NoMarker",
                [](const fs::path& work) {
                  // Without the marker the version inside cannot be compared at all, so a missing
                  // marker has its own message and is not reported as a version mismatch.
                  const auto package = make_package(work, "0.1.0-beta.25", [](const fs::path& tree) {
                    fs::remove(tree / "kestrin-install.json");
                  });
                  return std::pair{package, manifest_for(package, "0.1.0-beta.25")};
                },
                "更新包内容不完整：缺少可读的 kestrin-install.json。"},
        Refusal{"EntryLeavingTheFolder",
                [](const fs::path& work) {
                  // A signed package is still held to the archive checks.
                  const auto tree = work / "evil";
                  write_install_tree(tree, "0.1.0-beta.25");
                  write_file(work / "outside.txt", "x");
                  // Packed by hand because make_package() adds nothing but entries found inside
                  // the tree.
                  const auto package = work / "evil.tar.gz";
                  // tar normally strips the leading slash of an absolute name; -P keeps it, so the
                  // archive holds an entry that points outside the folder it is unpacked into.
                  run("tar", {"-czf", package.string(), "-C", tree.string(), "kestrin",
                              "kestrin-install.json", "-P", (work / "outside.txt").string()});
                  return std::pair{package, manifest_for(package, "0.1.0-beta.25")};
                },
                "更新包解压失败："}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UpdaterInstall, OnlyAPackagedWritableInstallIsReplaced) {
  InstallFixture f;
  EXPECT_TRUE(updater::check_replaceable(f.location));
  // Removing the marker is enough to make the install count as unpackaged. It is written back
  // below, so that the next check fails for the missing write permission and not for this.
  fs::remove(f.install / "kestrin-install.json");
  const auto unpackaged = updater::check_replaceable(f.location);
  ASSERT_FALSE(unpackaged);
  EXPECT_TRUE(unpackaged.error().starts_with("这份 Kestrin 不是从安装包安装的")) << unpackaged.error();
  write_install_tree(f.install, "0.1.0-beta.24");

  // A system install: the user may not write there. Checked as an ordinary
  // user, since the superuser may write anywhere.
  fs::permissions(f.install, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  // Another user needs the execute bit on each folder along the path to reach the install. Without
  // these additions the child could be stopped further up and would not get as far as the write
  // check.
  fs::permissions(f.root.path(), fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::add);
  fs::permissions(f.install.parent_path(), fs::perms::others_exec | fs::perms::others_read,
                  fs::perm_options::add);
  // The child has its own copy of the test's memory, so an expectation failing there would not
  // reach this process. It sends its result back as text through the pipe instead.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group is dropped first, because after giving up the superuser's id the process could no
    // longer change it. _exit skips destructors and exit handlers, so the child does not clean up
    // the temporary folders the parent still uses. Code 2 makes the status assertion below fail.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const auto refused = updater::check_replaceable(f.location);
    // An accepted install sends a word that cannot match the expected prefix, so wrongful
    // acceptance fails the parent's last expectation.
    const std::string message = refused ? std::string("accepted") : refused.error();
    [[maybe_unused]] auto n = ::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  // The loop ends when read() returns 0, which happens once every write end is closed. That is why
  // the parent closes its own copy first; otherwise it would wait here for good.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked before the message, so a child that could not change its user is reported as such and
  // not as a wrong text.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(message.starts_with("Kestrin 安装在没有写入权限的目录")) << message;
}

// ---- Against a loopback HTTPS endpoint ------------------------------------------------

// A TLS server on 127.0.0.1 with a certificate made for the test; the updater
// trusts it through its CA file.
class UpdateServer {
 public:
  // Creates the certificate, registers both routes, binds the port and only then starts the
  // listening thread. When it returns, the server is running and url() can be used.
  explicit UpdateServer(const fs::path& dir) {
    cert_ = dir / "cert.pem";
    const auto key = dir / "key.pem";
    // The updater connects by IP address, so the certificate needs that address as a subject
    // alternative name. -nodes leaves the key unencrypted, so the server can load it without a
    // passphrase.
    run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-keyout", key.string(), "-out", cert_.string(), "-days", "1", "-nodes",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
    // Registered before the catch-all route, because cpp-httplib tries handlers in registration
    // order and "/(.*)" matches this path too.
    server_->Get("/functions/v1/kestrin-update", [this](const httplib::Request& req,
                                                       httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // target includes the query string, which lets a test see how the placeholders of the
      // endpoint were filled in.
      queries_.push_back(req.target);
      res.status = manifest_status_;
      if (manifest_status_ == 200) res.set_content(manifest_, "application/json");
    });
    server_->Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // The body and both limits are copied for this one answer. The provider runs after the
      // handler has returned and released the mutex, so a later serve() changes neither a download
      // already under way nor the data it reads.
      const std::string body = it->second;
      const std::size_t cut = cut_after_;
      const std::size_t stall = stall_after_;
      // The full length is announced up front. A client that receives fewer bytes can therefore
      // tell that the download was cut short.
      res.set_content_provider(body.size(), "application/gzip",
                               [this, body, cut, stall](std::size_t offset, std::size_t length,
                                                        httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // the connection drops
                                 if (offset >= stall) {
                                   // Silence, with the connection open, until released.
                                   std::unique_lock silent(mutex_);
                                   // The count changes under the mutex and is announced before
                                   // waiting, which is what wait_stalled() looks for. wait()
                                   // releases the mutex, so the server can still answer other
                                   // requests, such as a manifest check, during the silence.
                                   ++stalled_;
                                   changed_.notify_all();
                                   changed_.wait(silent, [this] { return released_; });
                                   return false;
                                 }
                                 // A piece stops exactly at the nearer limit. With 40000 bytes and
                                 // a stall after 20000, the pieces are 16384 and 3616 bytes, and
                                 // the next call starts at 20000 and falls silent. The two checks
                                 // above have returned for offsets at or past a limit, so neither
                                 // subtraction can wrap around.
                                 const std::size_t n = std::min(
                                     {length, std::size_t{16384}, cut - offset, stall - offset});
                                 sink.write(body.data() + offset, n);
                                 return true;
                               });
    });
    // Binding happens before the thread starts, so port_ is set once and needs no lock afterwards.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  // Stalled answers have to be released before the server stops: their worker threads sit in the
  // wait above, and the listening thread ends only after its workers have finished. Joining
  // without the release would hang.
  ~UpdateServer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
  }

  // The manifest text is sent only with status 200; for other codes the answer has no body.
  void answer(int status, std::string manifest = {}) {
    std::lock_guard lock(mutex_);
    manifest_status_ = status;
    manifest_ = std::move(manifest);
  }
  // Serves `body` at `path`; the connection drops after `cut_after` bytes, or
  // the server falls silent after `stall_after` bytes until its end.
  void serve(const std::string& path, std::string body, std::size_t cut_after = SIZE_MAX,
             std::size_t stall_after = SIZE_MAX) {
    // The two limits are shared by all paths, so the latest call decides for every file requested
    // from then on. Calling again with the defaults lifts an earlier cut or stall.
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
    cut_after_ = cut_after;
    stall_after_ = stall_after;
  }
  // Waits until an answer has fallen silent; false when none did in time.
  bool wait_stalled(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    // stalled_ only counts up, so this returns at once if any answer has stalled earlier in the
    // server's life.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [this] { return stalled_ > 0; });
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The endpoint still holds its placeholders, which the updater fills in, and the server's own
  // certificate is handed over as the CA file. The default key matches what manifest_for() signs
  // with.
  updater::Config config(const std::string& public_key = kReleaseKey.encoded_public_key()) const {
    return updater::Config{url("/functions/v1/kestrin-update?target={{target}}&arch={{arch}}"
                               "&current_version={{current_version}}"),
                           public_key, cert_};
  }
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  fs::path cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards the manifest, the files, both limits, the stall state and the recorded queries, which
  // the test thread and the server's threads share. It is mutable so that queries() can lock it
  // while const.
  mutable std::mutex mutex_;
  // Until answer() is called the server replies 204, which the updater reads as "no update".
  int manifest_status_ = 204;
  std::string manifest_;
  std::map<std::string, std::string> files_;
  std::size_t cut_after_ = SIZE_MAX;
  std::size_t stall_after_ = SIZE_MAX;
  // Serves two conditions, stalled_ rising and released_ being set. Waiters of both kinds may be
  // present, hence notify_all and a predicate at each wait.
  std::condition_variable changed_;
  std::size_t stalled_ = 0;
  bool released_ = false;
  std::vector<std::string> queries_;
};

// Leaves the size field out entirely when none is given, so a download can also be tried without a
// declared size.
std::string manifest_json(const updater::Manifest& m, std::optional<std::uint64_t> size) {
  nlohmann::json out{{"version", m.version}, {"target", m.target}, {"url", m.url},
                     {"signature", m.signature}, {"notes", "修复了一些问题"},
                     {"pub_date", "2026-12-01T00:00:00Z"}};
  if (size) out["size"] = *size;
  return out.dump();
}

TEST(UpdaterCheck, OffersOnlyANewerVersionForThisPlatform) {
  TempDir dir;
  UpdateServer server(dir.path());
  // No install location is given: checking needs none, only installing does.
  updater::Updater updates(server.config(), "0.1.0-beta.24", std::nullopt);

  server.answer(204);
  auto none = updates.check(std::nullopt);
  ASSERT_TRUE(none) << none.error();
  // "No update" is a success holding an empty optional, separate from an error. The tests
  // therefore look at both levels.
  EXPECT_FALSE(*none);
  EXPECT_EQ(server.queries().back(),
            "/functions/v1/kestrin-update?target=linux&arch=x86_64&current_version=0.1.0-beta.24");

  // The signature is made over a single letter and not over any package. A check accepts it, since
  // the signature is compared with the package only once that has been downloaded.
  const auto with_version = [&](const std::string& version, const std::string& target) {
    return nlohmann::json{{"version", version}, {"target", target},
                          {"url", server.url("/k.tar.gz")}, {"signature", kReleaseKey.sign("k")}}
        .dump();
  };
  // The same version, a lower number and an earlier stage. beta.9 is older than beta.24 although
  // it sorts after it as text, and alpha.30 is older although 30 is greater than 24.
  for (const char* same_or_older : {"0.1.0-beta.24", "0.1.0-beta.9", "0.1.0-alpha.30"}) {
    server.answer(200, with_version(same_or_older, "linux-x86_64"));
    auto latest = updates.check(std::nullopt);
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_FALSE(*latest) << same_or_older;
  }
  // The version is newer, so the platform is the only reason for refusal. It is an error and not
  // "no update".
  server.answer(200, with_version("0.1.0-beta.25", "windows-x86_64"));
  EXPECT_EQ(updates.check(std::nullopt).error(),
            "更新清单的目标平台（windows-x86_64）与本机（linux-x86_64）不符。");
  server.answer(500);
  EXPECT_EQ(updates.check(std::nullopt).error(), "更新服务器返回了 HTTP 500。");

  server.answer(200, with_version("0.1.0-beta.25", "linux-x86_64"));
  auto found = updates.check(std::nullopt);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  EXPECT_EQ((*found)->version, "0.1.0-beta.25");
  EXPECT_EQ((*found)->current_version, "0.1.0-beta.24");

  // A plain-HTTP endpoint is not asked at all.
  auto http_config = server.config();
  // The error speaks of the address and not of a failed connection, which shows the scheme is
  // checked before anything is sent.
  http_config.endpoint = "http://127.0.0.1:1/functions/v1/kestrin-update";
  updater::Updater plain(http_config, "0.1.0-beta.24", std::nullopt);
  EXPECT_EQ(plain.check(std::nullopt).error(), "更新服务器地址必须使用 HTTPS。");
}

struct Download {
  // Used as the test name suffix, so it must be unique and free of spaces and punctuation.
  const char* name;
  // Sets up the server for the package; answers the manifest's declared size.
  std::function<std::optional<std::uint64_t>(UpdateServer&, const std::string& package)> serve;
  std::optional<std::string> message;  // none: installed
};

class UpdaterDownload : public ::testing::TestWithParam<Download> {};

// Runs one download from check to installation against the real server. Success and refusal share
// the setup and the rule that the temporary folder ends up empty; the case's message decides which
// of the two is expected.
TEST_P(UpdaterDownload, InstallsOrLeavesNothingBehind) {
  InstallFixture f;
  TempDir temp;
  // Points temporary files at a folder of this test's own, so anything the download leaves is
  // visible. The certificate and the package go to f.work instead and do not disturb the emptiness
  // check.
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  UpdateServer server(f.work);
  const auto package = make_package(f.work, "0.1.0-beta.25");
  const std::string bytes = read(package);
  auto manifest = manifest_for(package, "0.1.0-beta.25");
  manifest.url = server.url("/kestrin-0.1.0-beta.25.tar.gz");
  // Has to come before answer(), because the size it returns goes into the manifest.
  const auto size = GetParam().serve(server, bytes);
  server.answer(200, manifest_json(manifest, size));

  updater::Updater updates(server.config(), "0.1.0-beta.24", f.location);
  // A check must come first: download_and_install() takes only the version and works from the
  // manifest this check found.
  auto found = updates.check(std::nullopt);
  ASSERT_TRUE(found && *found);
  const auto before = f.installed();
  std::vector<updater::Progress> events;
  auto done = updates.download_and_install("0.1.0-beta.25", std::nullopt,
                                           [&](const updater::Progress& p) { events.push_back(p); });
  // The download never outlives the call.
  EXPECT_TRUE(fs::is_empty(temp.path()));
  if (!GetParam().message) {
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(run((f.install / "kestrin").string(), {}), "0.1.0-beta.25\n");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().kind, updater::Progress::Kind::Started);
    // Holds for the case without a declared size too, so the length reported at the start does not
    // depend on the manifest's size field.
    EXPECT_EQ(events.front().content_length, bytes.size());
    EXPECT_EQ(events.back().kind, updater::Progress::Kind::Finished);
    std::uint64_t received = 0;
    // The sum runs over all events, the first and last included. They must carry no chunk length
    // that would count bytes twice.
    for (const auto& e : events) received += e.chunk_length;
    EXPECT_EQ(received, bytes.size());
    return;
  }
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with(*GetParam().message)) << done.error();
  EXPECT_EQ(f.installed(), before);
  EXPECT_TRUE(f.beside().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterDownload,
    ::testing::Values(
        Download{"Valid",
                 [](UpdateServer& s, const std::string& body) {
                   s.serve("/kestrin-0.1.0-beta.25.tar.gz", body);
                   return std::optional<std::uint64_t>(body.size());
                 },
                 std::nullopt},
        Download{"ValidWithoutADeclaredSize",
                 [](UpdateServer& s, const std::string& body) {
                   s.serve("/kestrin-0.1.0-beta.25.tar.gz", body);
                   return std::optional<std::uint64_t>();
                 },
                 std::nullopt},
        Download{"OneByteChangedOnTheWay",
                 [](UpdateServer& s, const std::string& body) {
                   std::string changed = body;
                   // The length stays the same and fits the declared size, so the download
                   // completes and only the signature can reveal the change.
                   changed[changed.size() - 10] ^= 0x20;
                   s.serve("/kestrin-0.1.0-beta.25.tar.gz", changed);
                   return std::optional<std::uint64_t>(body.size());
                 },
                 "更新包的签名与内容不符"},
        Download{"Truncated",
                 [](UpdateServer& s, const std::string& body) {
                   // The connection drops at half the announced length. That must be reported as a
                   // failed download, before any signature is looked at.
                   s.serve("/kestrin-0.1.0-beta.25.tar.gz", body, body.size() / 2);
                   return std::optional<std::uint64_t>(body.size());
                 },
                 "更新包下载失败："},
        Download{"LargerThanAnnounced",
                 [](UpdateServer& s, const std::string& body) {
                   s.serve("/kestrin-0.1.0-beta.25.tar.gz", body);
                   // The full package is served while the manifest promises 100 bytes fewer, so
                   // the declared size acts as the upper limit of the download.
                   return std::optional<std::uint64_t>(body.size() - 100);
                 },
                 "更新包超过大小上限"},
        Download{"Missing",
                 [](UpdateServer&, const std::string& body) {
                   // Nothing is put on the server, so the catch-all route answers 404.
                   return std::optional<std::uint64_t>(body.size());
                 },
                 "更新包下载失败：服务器返回 HTTP 404。"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The check still succeeds for such an install, and the refusal comes when the download is asked
// for. No progress event may arrive, since a caller would otherwise show a download that cannot be
// used.
TEST(UpdaterDownload, NothingIsDownloadedForAnInstallThatCannotBeReplaced) {
  InstallFixture f;
  fs::remove(f.install / "kestrin-install.json");
  UpdateServer server(f.work);
  const auto package = make_package(f.work, "0.1.0-beta.25");
  auto manifest = manifest_for(package, "0.1.0-beta.25");
  manifest.url = server.url("/k.tar.gz");
  server.serve("/k.tar.gz", read(package));
  server.answer(200, manifest_json(manifest, std::nullopt));
  updater::Updater updates(server.config(), "0.1.0-beta.24", f.location);
  ASSERT_TRUE(updates.check(std::nullopt));
  std::size_t events = 0;
  auto done = updates.download_and_install("0.1.0-beta.25", std::nullopt,
                                           [&](const updater::Progress&) { ++events; });
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("这份 Kestrin 不是从安装包安装的"));
  EXPECT_EQ(events, 0u);
  // Without a check there is nothing to install.
  updater::Updater fresh(server.config(), "0.1.0-beta.24", f.location);
  EXPECT_EQ(fresh.download_and_install("0.1.0-beta.25", std::nullopt, [](const auto&) {}).error(),
            "没有可安装的更新，请先检查更新。");
}

// What an update cut short by a kill leaves (its download in the temporary
// folder, its staging folder beside the install) goes at the next start-up;
// look-alikes, links and the previous version (removed once the new version
// has started, not here) stay.
TEST(UpdaterLeftovers, StartUpRemovesWhatAKilledUpdateLeft) {
  InstallFixture f;
  TempDir elsewhere;
  write_file(elsewhere / "keep.txt", "not the updater's");
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());

  // The pattern of a real leftover: the fixed prefix, six characters and, in the next line, the
  // marker file inside. A folder with content is removed only when it has that marker.
  write_file(temp / "kestrin-update-a1B2c3" / "package-kestrin-0.1.0-beta.25.tar.gz",
             std::string(1 << 20, 'p'));
  write_file(temp / "kestrin-update-a1B2c3" / ".kestrin-update-download", "");
  // Killed between making its folder and marking it: empty, and removed.
  fs::create_directories(temp / "kestrin-update-e0e0e0");
  // Another program's folder whose name only looks like a download's.
  write_file(temp / "kestrin-update-h0me00" / "notes.txt", "someone else's");
  // "short" has five characters, one fewer than the six that mkdtemp fills in, so the name alone
  // rules it out.
  fs::create_directories(temp / "kestrin-update-short");  // not mkdtemp's six characters
  // The name fits the pattern, but it is a link. Neither the link nor the folder it points to may
  // be touched, which keep.txt confirms below.
  fs::create_directory_symlink(elsewhere.path(), temp / "kestrin-update-l1nk00");
  write_file(temp / "kestrin-update-f1le00", "a file, not a folder");
  const fs::path parent = f.install.parent_path();
  write_install_tree(parent / ".kestrin.update-Q9w8E7", "0.1.0-beta.25");  // half switched in
  write_install_tree(parent / ".kestrin.previous", "0.1.0-beta.23");
  // Same shape as a staging folder but for another name than "kestrin", so it does not belong to
  // this install.
  fs::create_directories(parent / ".other.update-abcdef");

  updater::remove_update_leftovers(f.location);

  auto names = [](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
    return out;
  };
  // Of the six entries made above, a1B2c3 went because it was marked and e0e0e0 because it was
  // empty. The other four stay.
  EXPECT_EQ(names(temp.path()),
            (std::set<std::string>{"kestrin-update-short", "kestrin-update-l1nk00",
                                   "kestrin-update-f1le00", "kestrin-update-h0me00"}));
  EXPECT_EQ(read(temp / "kestrin-update-h0me00" / "notes.txt"), "someone else's");
  EXPECT_EQ(read(elsewhere / "keep.txt"), "not the updater's");
  // The staging folder is gone, while the previous version remains until remove_previous_version()
  // is called.
  EXPECT_EQ(names(parent),
            (std::set<std::string>{"kestrin", ".kestrin.previous", ".other.update-abcdef"}));
  EXPECT_EQ(run((f.install / "kestrin").string(), {}), "0.1.0-beta.24\n");
  // Without a known install, only the temporary folder is looked at.
  write_file(temp / "kestrin-update-zZ9yY8" / "package.tar.gz", "partial");
  // Marked like a real download, so that its survival would mean the temporary folder was skipped
  // when no install is given.
  write_file(temp / "kestrin-update-zZ9yY8" / ".kestrin-update-download", "");
  updater::remove_update_leftovers(std::nullopt);
  EXPECT_FALSE(fs::exists(temp / "kestrin-update-zZ9yY8"));
}

// A start-up beside a download in progress (another Kestrin of this user, on
// another data folder) leaves that download alone.
TEST(UpdaterLeftovers, ADownloadInProgressIsLeftAlone) {
  InstallFixture f;
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  UpdateServer server(f.work);
  const auto package = make_package(f.work, "0.1.0-beta.25");
  auto manifest = manifest_for(package, "0.1.0-beta.25");
  manifest.url = server.url("/kestrin-0.1.0-beta.25.tar.gz");
  server.serve("/kestrin-0.1.0-beta.25.tar.gz", read(package));
  server.answer(200, manifest_json(manifest, fs::file_size(package)));
  updater::Updater updates(server.config(), "0.1.0-beta.24", f.location);
  ASSERT_TRUE(updates.check(std::nullopt));

  std::size_t working_folders = 0;
  auto done =
      updates.download_and_install("0.1.0-beta.25", std::nullopt, [&](const updater::Progress& p) {
        // The progress callback runs in the middle of download_and_install(), so the clean-up
        // below meets a live working folder. Acting on the first event alone keeps the count to
        // one pass.
        if (p.kind != updater::Progress::Kind::Started) return;
        updater::remove_update_leftovers(std::nullopt);
        for (const auto& entry : fs::directory_iterator(temp.path())) {
          // The comparison adds 1 for a matching name and 0 otherwise. A total of 1 afterwards
          // means the running download's folder was still there after the clean-up.
          working_folders += entry.path().filename().string().starts_with("kestrin-update-");
        }
      });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(working_folders, 1u);
  // The update then completes, which shows that the clean-up took nothing the download still
  // needed.
  EXPECT_EQ(run((f.install / "kestrin").string(), {}), "0.1.0-beta.25\n");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// A package server that falls silent halfway, the manifest already checked.
struct StalledDownload {
  // Order matters here: the server writes its certificate into f.work, and tmpdir takes its value
  // from temp, so both come after what they use.
  InstallFixture f;
  TempDir temp;
  ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
  UpdateServer server{f.work};
  std::string bytes;

  // Sets up the package, the manifest and the updater, and runs the check, so a test can start the
  // download at once. Without the check there would be nothing to install.
  explicit StalledDownload(std::chrono::seconds stall_timeout) {
    const auto package = make_package(f.work, "0.1.0-beta.25");
    bytes = read(package);
    auto manifest = manifest_for(package, "0.1.0-beta.25");
    manifest.url = server.url("/kestrin-0.1.0-beta.25.tar.gz");
    // No cut, and silence after half of the bytes: the connection stays open, which tells a stall
    // apart from a dropped connection.
    server.serve("/kestrin-0.1.0-beta.25.tar.gz", bytes, SIZE_MAX, bytes.size() / 2);
    server.answer(200, manifest_json(manifest, bytes.size()));
    auto config = server.config();
    config.stall_timeout = stall_timeout;
    updates.emplace(config, "0.1.0-beta.24", f.location);
    auto found = updates->check(std::nullopt);
    EXPECT_TRUE(found && *found);
  }

  // Optional because it can only be built once the server's configuration has its stall time. As
  // the last member it is destroyed first, while the server and the temporary folders still exist.
  std::optional<updater::Updater> updates;
};

TEST(UpdaterDownload, AServerThatStopsSendingEndsTheDownloadAfterTheStallTime) {
  StalledDownload d(std::chrono::seconds(1));
  const auto before = d.f.installed();
  const auto started = std::chrono::steady_clock::now();
  auto done = d.updates->download_and_install("0.1.0-beta.25", std::nullopt, [](const auto&) {});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(done);
  // The byte count is exact because the server ends its last piece right at the stall point, so
  // the client has received size / 2 bytes when the silence begins.
  EXPECT_EQ(
      done.error(),
      fmt::format("更新包下载失败：更新服务器 1 秒没有发送任何数据（已收到 {} 字节），下载已停止。"
                  "请稍后再试。",
                  d.bytes.size() / 2));
  // Bounds a failing run only; the stall time is 1 s.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(d.f.installed(), before);
  EXPECT_TRUE(d.f.beside().empty());
  EXPECT_TRUE(fs::is_empty(d.temp.path()));
}

TEST(UpdaterDownload, ACancelEndsAStalledDownloadAndAnotherCheckStillRuns) {
  // A stall time far beyond the test's patience: only the cancel can end it.
  StalledDownload d(std::chrono::seconds(600));
  const auto before = d.f.installed();
  // Runs on another thread because the call blocks until the download ends, and this thread has to
  // send the cancel.
  auto done = std::async(std::launch::async, [&] {
    return d.updates->download_and_install("0.1.0-beta.25", std::nullopt, [](const auto&) {});
  });
  // Waiting for the stall makes sure the cancel meets a download that is under way and not one
  // that has yet to begin.
  ASSERT_TRUE(d.server.wait_stalled());
  // The updater still answers a check while its download hangs.
  auto again = d.updates->check(std::nullopt);
  ASSERT_TRUE(again && *again) << (again ? "none" : again.error());
  d.updates->cancel();
  // Stays far below the 600 s stall time, so being ready in this period can only come from the
  // cancel.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "更新下载已取消。");
  EXPECT_EQ(d.f.installed(), before);
  EXPECT_TRUE(d.f.beside().empty());
  EXPECT_TRUE(fs::is_empty(d.temp.path()));
  // A cancel ends what runs, not what comes later.
  d.server.serve("/kestrin-0.1.0-beta.25.tar.gz", d.bytes);
  // The server now sends the whole package, since serve() was called with its default limits. The
  // manifest found earlier is still good because the bytes are the same, and the cancel must not
  // carry over to this call.
  auto installed =
      d.updates->download_and_install("0.1.0-beta.25", std::nullopt, [](const auto&) {});
  EXPECT_TRUE(installed) << installed.error();
}

// ---- The whole application under --serve-ui ---------------------------------------

// The test build of the application, copied into a packaged install of
// version 0.1.0-beta.24 so that its updater may replace it, serving the page.
class ServeUiProcess {
 public:
  // Prepares the install, starts the program and returns once it has printed its address, so
  // call() works right after construction. A program that cannot be started throws.
  ServeUiProcess(const InstallFixture& f, const UpdateServer& server, const fs::path& home) {
    fs::copy_file(KESTRIN_TEST_BUILD_BINARY, f.install / "kestrin",
                  fs::copy_options::overwrite_existing);
    write_file(f.install / "test-version", "0.1.0-beta.24\n");
    const auto config = server.config();
    kestrin_common::ChildProcess::Options options;
    options.program = f.install / "kestrin";
    options.args = {"--serve-ui"};
    options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
    options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
    options.stderr_file = home / "stderr.txt";
    // Home and the XDG folders all point below the test's own folder, so the process neither reads
    // nor changes the data of the user running the tests. The three update variables lead it to
    // the loopback server and its key.
    options.env_overrides = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_STATE_HOME", (home / "state").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"KESTRIN_RESOURCE_DIR", KESTRIN_TEST_RESOURCE_DIR},
        {"KESTRIN_TEST_UPDATE_ENDPOINT", config.endpoint},
        {"KESTRIN_TEST_UPDATE_PUBKEY", config.public_key},
        {"KESTRIN_TEST_UPDATE_CA_FILE", config.ca_file->string()},
    };
    auto child = kestrin_common::ChildProcess::spawn(options);
    if (!child) throw std::runtime_error(child.error());
    process_.emplace(std::move(*child));
    // The first line on standard output is the page's address.
    std::string line;
    // Reads one byte at a time so that nothing past the first line is consumed. The read blocks
    // until the program has printed, and it also ends if the program closes its output.
    char c = 0;
    while (::read(process_->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    // The search starts behind the scheme, so the scheme's own colon is not taken for the one
    // before the port. If the rest of the line is ":4000/t/", the port is 4000 and the prefix
    // "/t": the last character is dropped because call() adds its own slash.
    const auto port_at = line.find(':', std::string("http://").size());
    const auto token_at = line.find('/', port_at);
    port_ = std::stoi(line.substr(port_at + 1, token_at - port_at - 1));
    prefix_ = line.substr(token_at, line.size() - token_at - 1);
  }

  // Calls a shell function of the page; the answer's status and body.
  std::pair<int, nlohmann::json> call(const std::string& function, const nlohmann::json& args) {
    // Each call gets its own client and connection, so a call that hangs on one thread does not
    // hold up calls made from another.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    auto answer =
        client.Post(prefix_ + "/invoke/plugin:" + function, args.dump(), "application/json");
    // Status 0 stands for "no HTTP answer", for instance when the process ends during the call. A
    // body that is not JSON gives a discarded value instead of an exception.
    if (!answer) return {0, nullptr};
    return {answer->status, nlohmann::json::parse(answer->body, nullptr, false)};
  }

  kestrin_common::ChildProcess& process() { return *process_; }

 private:
  // Filled in the constructor's body once the process has been spawned, hence optional; process()
  // may be used only after that.
  std::optional<kestrin_common::ChildProcess> process_;
  int port_ = 0;
  std::string prefix_;
};

// The two ways to end the application: a signal from outside, or a request from the page itself.
// Both must get past a download that hangs.
enum class EndedBy { Sigterm, PageExit };

class UpdaterServeUi : public ::testing::TestWithParam<EndedBy> {};

TEST_P(UpdaterServeUi, AStalledDownloadHoldsNoOtherCallAndTheExitStillEndsTheProcess) {
  InstallFixture f;
  TempDir home;
  UpdateServer server(f.work);
  const auto package = make_package(f.work, "0.1.0-beta.25");
  const std::string bytes = read(package);
  auto manifest = manifest_for(package, "0.1.0-beta.25");
  manifest.url = server.url("/kestrin-0.1.0-beta.25.tar.gz");
  server.serve("/kestrin-0.1.0-beta.25.tar.gz", bytes, SIZE_MAX, bytes.size() / 2);
  server.answer(200, manifest_json(manifest, bytes.size()));
  ServeUiProcess app(f, server, home.path());

  const auto [check_status, check] = app.call("updater|check", nlohmann::json::object());
  ASSERT_EQ(check_status, 200) << check.dump();
  ASSERT_EQ(check["ok"]["version"], "0.1.0-beta.25");
  // Asked on another thread, since the answer does not come while the server is silent.
  auto download = std::async(std::launch::async, [&] {
    return app.call("updater|download_and_install",
                    {{"version", "0.1.0-beta.25"}, {"downloadId", "d1"}});
  });
  ASSERT_TRUE(server.wait_stalled());

  // The other shell functions answer while the download hangs.
  EXPECT_EQ(app.call("app|version", nlohmann::json::object()).second,
            (nlohmann::json{{"ok", "0.1.0-beta.24"}}));
  EXPECT_EQ(app.call("credentials|set", {{"key", "k"}, {"field", "f"}, {"value", "v"}}).first, 200);
  EXPECT_EQ(app.call("credentials|get", {{"key", "k"}, {"field", "f"}}).second,
            (nlohmann::json{{"ok", "v"}}));
  // A zero wait only asks for the state. Still pending means the answers above were given during
  // the stalled download and not after it.
  EXPECT_EQ(download.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  const auto asked = std::chrono::steady_clock::now();
  if (GetParam() == EndedBy::Sigterm) {
    ASSERT_EQ(::kill(app.process().pid(), SIGTERM), 0);
  } else {
    EXPECT_EQ(app.call("process|exit", {{"code", 0}}).first, 200);
  }
  // Bounds a failing run: the process must not wait for the silent server.
  const auto status = app.process().wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the process still runs after the exit request";
  // Expected for the signal too: the process has to handle SIGTERM and finish by itself with code
  // 0.
  EXPECT_EQ(*status, 0);
  std::fprintf(stderr, "[test] the process ended %lld ms after the exit request\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - asked)
                                          .count()));
  // The pending call must end along with the process. Its result is not looked at, since either an
  // error answer or a closed connection would do.
  ASSERT_EQ(download.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Only the marker is compared, because the executable in this install was replaced by the test
  // build. An unchanged version there shows that the interrupted update was not switched in.
  EXPECT_EQ(f.installed().at("kestrin-install.json"),
            R"({"version":"0.1.0-beta.24","target":"linux-x86_64"})");
}

INSTANTIATE_TEST_SUITE_P(Ways, UpdaterServeUi,
                         ::testing::Values(EndedBy::Sigterm, EndedBy::PageExit),
                         [](const auto& param_info) {
                           return param_info.param == EndedBy::Sigterm ? "Sigterm" : "PageExit";
                         });

}  // namespace
}  // namespace kestrin_test
