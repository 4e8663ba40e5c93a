// The link scheme's files: the user's mimeapps.list rewritten over real
// temporary XDG trees, the handler entry checked by desktop-file-validate and
// launched by GIO from a program path full of characters a shell would read.
#include "app/scheme.hpp"

#include "app/vaults/background.hpp"
#include "base/atomic_file.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

namespace tarnelo::app {
namespace {

namespace fs = std::filesystem;
using tarnelo::testing::TempDir;

constexpr const char* kLine = "x-scheme-handler/tarnelo=tarnelo-handler.desktop;";

struct Tree {
  TempDir root;
  XdgDirs dirs;
  Tree() {
    dirs.config_home = root.path() / "config";
    dirs.config_dirs = {root.path() / "etc-xdg"};
    dirs.data_home = root.path() / "data";
    dirs.data_dirs = {root.path() / "usr-share", root.path() / "usr-local-share"};
  }
  fs::path list() const { return dirs.config_home / "mimeapps.list"; }
  void put(const fs::path& path, const std::string& text) const { ASSERT_TRUE(base::write_file_atomic(path, text)); }
  void entry(const fs::path& data_dir, const std::string& name) const {
    put(data_dir / "applications" / name, "[Desktop Entry]\nType=Application\nName=Tarnelo\nExec=tarnelo %u\n");
  }
};

// Sets and unsets variables, putting every one back at the end.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Before and after of the user's mimeapps.list, with the handler entry in the
// data home.
struct RewriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  std::string after;
};

TEST(RegisterUrlScheme, RewritesTheUsersFileKeepingEverythingElse) {
  const std::vector<RewriteCase> cases = {
      {"no file, no default anywhere", std::nullopt, std::string("[Default Applications]\n") + kLine + "\n"},
      {"other sections, last line not blank", "[Added Associations]\ntext/plain=a.desktop;",
       std::string("[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n") + kLine + "\n"},
      {"last line blank: no second blank", "[Added Associations]\ntext/plain=a.desktop;\n\n",
       std::string("[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n") + kLine + "\n"},
      {"default section then blanks then a section",
       "[Default Applications]\ntext/html=b.desktop;\n\n\n[Added Associations]\nx/y=c.desktop;\n",
       std::string("[Default Applications]\ntext/html=b.desktop;\n") + kLine +
           "\n\n\n[Added Associations]\nx/y=c.desktop;\n"},
      {"default section at the end with trailing blanks", "[Default Applications]\ntext/html=b.desktop;\n\n",
       std::string("[Default Applications]\ntext/html=b.desktop;\n") + kLine + "\n\n"},
      {"two default sections, the scheme in the second",
       "[Default Applications]\na/b=a.desktop;\n[Other]\nk=v\n[Default Applications]\n"
       "x-scheme-handler/tarnelo=other.desktop;\n",
       "[Default Applications]\na/b=a.desktop;\n[Other]\nk=v\n[Default Applications]\n"
       "x-scheme-handler/tarnelo=tarnelo-handler.desktop;other.desktop;\n"},
      {"own entry twice and empty entries",
       "[Default Applications]\nx-scheme-handler/tarnelo=other.desktop;;tarnelo-handler.desktop; ;tarnelo-handler.desktop\n",
       "[Default Applications]\nx-scheme-handler/tarnelo=tarnelo-handler.desktop;other.desktop;\n"},
      {"blanks around key and entries, later scheme lines kept",
       "[Default Applications]\n  x-scheme-handler/tarnelo = other.desktop ; \nx-scheme-handler/tarnelo=third.desktop;\n",
       "[Default Applications]\nx-scheme-handler/tarnelo=tarnelo-handler.desktop;other.desktop;\n"
       "x-scheme-handler/tarnelo=third.desktop;\n"},
      {"CRLF lines come back as LF", "[Default Applications]\r\ntext/html=b.desktop;\r\n",
       std::string("[Default Applications]\ntext/html=b.desktop;\n") + kLine + "\n"},
      {"a scheme line outside the default section is not the default",
       "[Added Associations]\nx-scheme-handler/tarnelo=other.desktop;\n",
       std::string("[Added Associations]\nx-scheme-handler/tarnelo=other.desktop;\n\n[Default Applications]\n") + kLine +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.entry(t.dirs.data_home, kHandlerEntry);
    if (c.before) t.put(t.list(), *c.before);
    tarnelo::testing::LogCapture logs;
    ASSERT_TRUE(register_url_scheme(t.dirs));
    EXPECT_EQ(base::read_file(t.list()).value_or("<none>"), c.after);
    auto info = logs.lines("tarnelo:// registered in mimeapps.list");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["desktop"], kHandlerEntry);
    EXPECT_EQ(info[0]["target"], "tarnelo_lib::scheme");
    EXPECT_FALSE(fs::exists(t.dirs.config_home / (".mimeapps.list." + std::to_string(::getpid()) + ".tmp")));
  }
}

TEST(RegisterUrlScheme, WhatTheDesktopResolvesDecidesWhetherToWrite) {
  {
    SCOPED_TRACE("the current desktop's own file already names the handler: nothing written, nothing logged");
    Tree t;
    t.dirs.current_desktops = {"openbox"};
    t.entry(t.dirs.data_home, kHandlerEntry);
    t.put(t.dirs.config_home / "openbox-mimeapps.list", std::string("[Default Applications]\n") + kLine + "\n");
    t.put(t.list(), "[Default Applications]\nx-scheme-handler/tarnelo=other.desktop;\n");
    tarnelo::testing::LogCapture logs;
    ASSERT_TRUE(register_url_scheme(t.dirs));
    EXPECT_EQ(base::read_file(t.list()).value_or(""), "[Default Applications]\nx-scheme-handler/tarnelo=other.desktop;\n");
    EXPECT_TRUE(logs.lines("tarnelo:// registered in mimeapps.list").empty());
  }
  {
    SCOPED_TRACE("an earlier file names another handler while the user's file is right: not written, INFO logged");
    Tree t;
    t.dirs.current_desktops = {"gnome", "openbox"};
    t.entry(t.dirs.data_home, kHandlerEntry);
    t.put(t.dirs.config_home / "openbox-mimeapps.list", "[Default Applications]\nx-scheme-handler/tarnelo=other.desktop;\n");
    const std::string right = std::string("[Default Applications]\n") + kLine + "\n";
    t.put(t.list(), right);
    const ino_t before = inode(t.list());
    tarnelo::testing::LogCapture logs;
    ASSERT_TRUE(register_url_scheme(t.dirs));
    EXPECT_EQ(inode(t.list()), before) << "the file was replaced";
    EXPECT_EQ(base::read_file(t.list()).value_or(""), right);
    EXPECT_EQ(logs.lines("tarnelo:// registered in mimeapps.list").size(), 1u);
  }
  {
    SCOPED_TRACE("a per-desktop file whose scheme line is all empty lets the next file decide");
    Tree t;
    t.dirs.current_desktops = {"openbox"};
    t.entry(t.dirs.data_dirs[1], kHandlerEntry);
    t.put(t.dirs.config_home / "openbox-mimeapps.list", "[Default Applications]\nx-scheme-handler/tarnelo=;;\n");
    t.put(t.dirs.config_dirs[0] / "mimeapps.list", std::string("[Default Applications]\n") + kLine + "\n");
    ASSERT_TRUE(register_url_scheme(t.dirs));
    EXPECT_FALSE(fs::exists(t.list())) << "resolved already through the config dir";
  }
  {
    SCOPED_TRACE("the default names the handler but its entry is gone: the package's entry is registered");
    Tree t;
    t.entry(t.dirs.data_dirs[0], kPackageEntry);
    t.put(t.dirs.data_home / "applications" / "mimeapps.list", std::string("[Default Applications]\n") + kLine + "\n");
    ASSERT_TRUE(register_url_scheme(t.dirs));
    EXPECT_EQ(base::read_file(t.list()).value_or(""),
              "[Default Applications]\nx-scheme-handler/tarnelo=Tarnelo.desktop;\n");
  }
}

TEST(RegisterUrlScheme, FailuresWriteNothing) {
  {
    Tree t;
    auto r = register_url_scheme(t.dirs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "no desktop entry for Tarnelo was found (tarnelo-handler.desktop or Tarnelo.desktop); install the package "
              "or run the AppImage once from a file manager");
    EXPECT_FALSE(fs::exists(t.dirs.config_home));
  }
  {
    Tree t;
    t.entry(t.dirs.data_home, kHandlerEntry);
    const std::string latin1 = "[Default Applications]\ntext/plain=caf\xE9.desktop;\n";
    t.put(t.list(), latin1);
    auto r = register_url_scheme(t.dirs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not write " + t.list().string() + ": not valid UTF-8 text");
    EXPECT_EQ(base::read_file(t.list()).value_or(""), latin1) << "byte-identical";
  }
  {
    // A config home that is a file cannot be created.
    Tree t;
    t.entry(t.dirs.data_home, kHandlerEntry);
    t.put(t.dirs.config_home, "a file");
    auto r = register_url_scheme(t.dirs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not write " + t.list().string() + ": ")) << r.error();
  }
}

TEST(XdgDirs, FromTheEnvironment) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  env.set("XDG_CONFIG_HOME", "relative/config");
  env.unset("XDG_DATA_HOME");
  env.set("XDG_CONFIG_DIRS", "");
  env.set("XDG_DATA_DIRS", ":/a::/b:");
  env.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  auto dirs = resolve_xdg_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_home, "/home/u/.config");
  EXPECT_EQ(dirs->data_home, "/home/u/.local/share");
  EXPECT_EQ(dirs->config_dirs, std::vector<fs::path>{"/etc/xdg"});
  EXPECT_EQ(dirs->data_dirs, (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(dirs->current_desktops, (std::vector<std::string>{"ubuntu", "gnome"}));

  env.unset("HOME");
  env.set("XDG_CONFIG_HOME", "/c");
  auto no_home = resolve_xdg_dirs();
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "HOME is not set; cannot register the tarnelo:// link scheme");
  env.set("XDG_DATA_HOME", "/d");
  EXPECT_TRUE(resolve_xdg_dirs()) << "both homes given absolutely need no HOME";
}

// Quoted only when the path needs it: a bare path is what every Exec reader
// (xdg-open's generic one too) understands.
TEST(HandlerEntry, TheProgramIsQuotedOnlyWhenItsPathNeedsIt) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/usr/bin/tarnelo", "/usr/bin/tarnelo"},
      {"/opt/100%/tarnelo", "/opt/100%%/tarnelo"},
      {"/opt/My App/tarnelo", "\"/opt/My App/tarnelo\""},
      {"/opt/$x/tarnelo", "\"/opt/\\\\$x/tarnelo\""},
      {"/opt/a;b/tarnelo", "\"/opt/a;b/tarnelo\""},
      {"/opt/it's/tarnelo", "\"/opt/it's/tarnelo\""},
  };
  for (const auto& [path, exec] : table) EXPECT_EQ(desktop_exec_program(path), exec) << path;
}

// A program at a path no shell should read: the entry must start exactly it,
// with the link as its one argument.
TEST(HandlerEntry, ValidAndStartsTheProgramAtAnAwkwardPath) {
  TempDir dir;
  // Valid with a "%" too; GIO's own existence check does not undo "%%", so
  // the program it starts has none.
  const fs::path with_percent = dir.path() / "100% sure" / "tarnelo";
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "percent" / kHandlerEntry, handler_entry_text(with_percent)));
  auto percent_valid =
      tarnelo::testing::run_process({"/usr/bin/desktop-file-validate", (dir.path() / "percent" / kHandlerEntry).string()});
  EXPECT_EQ(percent_valid.exit_code, 0) << percent_valid.out << percent_valid.err;
  EXPECT_NE(handler_entry_text(with_percent).find("100%% sure"), std::string::npos);

  const fs::path program = dir.path() / "my $HOME \"q\" `id` back\\slash" / "tarnelo";
  const fs::path seen = dir.path() / "seen";
  ASSERT_TRUE(base::write_file_atomic(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + seen.string() + "'\n",
                                           base::AtomicWriteOptions{.mode = 0755}));
  const fs::path entry = dir.path() / "applications" / kHandlerEntry;
  ASSERT_TRUE(base::write_file_atomic(entry, handler_entry_text(program)));

  auto valid = tarnelo::testing::run_process({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_NE(handler_entry_text(program).find("Exec=" + desktop_exec_program(program) + " %u\n"), std::string::npos)
      << "one quoting routine for both entries";

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  GList uris{};
  char link[] = "tarnelo://chat?conversation=C1";
  uris.data = link;
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error)) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_object_unref(info);
  // The handler makes the file before it writes to it: what it wrote is
  // waited for, not the file.
  const std::string wanted = "1\ntarnelo://chat?conversation=C1\n";
  for (int i = 0; i < 1200 && base::read_file(seen).value_or("") != wanted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(base::read_file(seen).value_or(""), wanted);
}

}  // namespace
}  // namespace tarnelo::app
