// Installers: a self-extracting file whose main header carries an
// installer item (common/install_item.h), run without a command letter.
//
// It says first what it will run: after the usual frame it names the
// command and where the files go, shows the licence and asks for it to be
// accepted (only ever by someone at a terminal, or with -y), and asks
// whether to install. Then the run folder is made (a new private temporary
// folder by default; noexec file systems are found out and passed by) and
// entered, every entry is extracted into it with the usual checks, and
// only when no entry failed is the command run there, with the user's
// arguments after "--". Its exit code is the run's. A temporary run folder
// is removed at every ending of the run, unless the k switch keeps it.
//
// Commands e, l, t, v and x never run anything: -x is always "just the
// files", and -l and -v show what an installer would run.
#include <cstring>

#include "archive/archive.h"
#include "common/shown_text.h"
#include "common/text.h"
#include "console/messages.h"
#include "extract/extract.h"
#include "platform/platform.h"
#include "run/run.h"

InstallRun install_run;

namespace {

char no_folder[1];

// One piece of the command: the path bare, as stored (as every stored
// path is shown), an argument in single quotes (each ' in it as '\'') as a
// POSIX shell would read it back; a control character shows as '?'.
void show_arg(const char* arg, bool path) {
  plat_write(" '", path ? 1 : 2);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(arg); *p != '\0';) {
    const int unit = shown_unit(p, false);
    if (unit < 0) {
      plat_write("?", 1);
      p -= unit;
    } else {
      if (*p == '\'' && !path) plat_write("'\\'", 3);
      plat_write(p, static_cast<size_t>(unit));
      p += unit;
    }
  }
  if (!path) plat_write("'", 1);
}

// The command: its path, the fixed arguments and, when installing, the
// user's.
void show_command() {
  const InstallSettings& s = archive.install;
  show_arg(s.run_path, true);
  const char* arg = s.args;
  for (int i = 0; i < s.arg_count; i++, arg = next_install_text(arg)) show_arg(arg, false);
  for (int i = 0; install_run.active && i < install_run.rest_count; i++) show_arg(install_run.rest[i], false);
}

void show_settings() {
  const InstallSettings& s = archive.install;
  con_printf("Installer         : runs");
  show_command();
  con_printf("\nRun folder        :");
  // The rules' texts in rows: no relocations.
  static const char kRules[][20] = {" a temporary folder", " the current folder", " below the current"};
  if (s.folder_rule == kiv::kRunInNamed) show_arg(s.folder_name, true);
  con_printf("%s\n", kRules[s.folder_rule]);
}

[[noreturn]] void cant_make(const char* folder) {
  con_printf("\n" MSG_CANT_MAKE_DIR, shown(folder));
  plat_exit(1);
}

// Opens, making what is missing, the folder at the DOS path below (from
// the archive, or "." for the current folder), none of it reached through
// a link, by the extraction's own walk. kNoFolder when a folder cannot be
// had.
PlatFolder open_path(Extraction& x, const char* below) {
  char* path = x.destination_path;
  const size_t length = text_length(below);
  if (length + 1 > kiv::kMaxPath) return kNoFolder;
  memcpy(path, below, length);
  memcpy(path + length, "\\", 2);
  return walk_to_folder(x, true) == kFolderOpened ? x.folder : kNoFolder;
}

// The private temporary run folder, made in the host's temporary folder
// (the user names another with TMPDIR); when that one does not run
// programs, in the current folder instead.
void make_temp_folder(Extraction& x) {
  char* where = install_run.folder_shown;
  PlatFolder base = plat_open_temp_base(where, kiv::kMaxPath - 24);
  int made;
  // The folder's name goes behind the path shown.
  while ((made = base == kNoFolder ? -1 : plat_make_run_folder(base, where + text_length(where), 40)) == 0) {
    // Said once for each folder tried: the host's, then the current one.
    con_printf("%s is noexec\n", shown(where));
    if (where[0] == '.') plat_exit(1);
    memcpy(where, ".", 2);
    base = open_path(x, ".");
  }
  if (made < 0) cant_make(where);
  install_run.made_temp = 1;
}

}  // namespace

void start_installer(char command, Extraction& x) {
  const bool installing = command == 'E' && !options.explicit_extract;
  if (archive.installer == 2) {
    static const char kDamaged[] = "Damaged installer item";
    if (installing) fatal_error("%s", kDamaged);
    con_printf("%s\n", kDamaged);
    counters.error_count++;
    return;
  }
  if (!installing) {
    if (command == 'L') show_settings();
    return;
  }
  // The run folder is the item's to say (and TMPDIR's): no destination,
  // and no file specification either.
  if (install_run.plain_before > 0) fatal_error("Arguments go after --");
  // What followed "--" is the command's, a destination among it too: the
  // entries go into the run folder, which becomes the working folder. (The
  // selection's copy of the first specification stays allocated for the
  // run, as every specification's does.)
  install_run.kept = selection_list.specs[0];
  run.target_dir = no_folder;
  install_run.active = 1;
  // Every entry, with its folders, whatever followed "--".
  selection_list.specs[0] = const_cast<char*>("*.*");  // never written through
  selection_list.count = 1;
  options.sw_match_path = 0;
  show_settings();

  const InstallSettings& s = archive.install;
  if (s.licence[0] != '\0') {
    // Through the comment filter whatever a says: it is a text to read.
    print_comment(s.licence);
    if (!options.sw_yes) {
      // Never taken from a pipe or a file: someone must read it.
      if (!plat_stdin_is_terminal()) {
        fatal_error("No terminal: use -y");
      }
      con_printf("Accept licence? ");
      if (ask_yes_no() == 0) fatal_error("Not accepted");
    }
  }
  if (!options.sw_yes) {
    con_printf("Install and run");
    show_arg(s.run_path, true);
    con_printf("? ");
    if (ask_yes_no() == 0) plat_exit(1);
  }

  plat_note_start_folder();
  if (s.folder_rule == kiv::kRunInTemp) {
    make_temp_folder(x);
  } else {
    const PlatFolder folder = open_path(x, s.folder_rule == kiv::kRunInNamed ? s.folder_name : ".");
    if (folder == kNoFolder || !plat_enter_folder(folder)) cant_make(x.destination_path);
    // The folder is the walk's, held for the next entry by a way that, once
    // it is entered, leads elsewhere: dropped (and closed once).
    drop_held_folders(x);
  }
}

int run_installed_command() {
  const InstallSettings& s = archive.install;
  // Under -qy the command's output goes where the module's goes.
  // Only a command that could not start says why: a Windows exit code may
  // have its top bit set (an NTSTATUS), and is the command's all the same.
  const char* why = nullptr;
  int code =
      plat_run_command(s.run_path, s.args, s.arg_count, install_run.rest, install_run.rest_count, run.own_path, &why);
  // Whatever the command did with a break, the clean-up runs whole.
  plat_on_break(nullptr);
  if (why != nullptr) {
    con_printf("\nCan't run");
    show_arg(s.run_path, true);
    con_printf(": %s\n", why);
    code = -code;
  }
  return code;
}

void end_installer() {
  if (!install_run.made_temp) return;
  install_run.made_temp = 0;
  if (options.sw_keep) {
    con_printf("Kept %s\n", shown(install_run.folder_shown));
  } else if (!plat_remove_run_folder()) {
    con_printf("Can't remove %s\n", shown(install_run.folder_shown));
  }
}
