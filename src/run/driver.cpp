// The driver of one run, and the two routines that run when it is cut
// short.
//
// A run prepares the shared state, examines the command line, prints the
// banner, derives the command, hands the specifications to the selection and
// processes the archive once. The file that carries the archive is the
// run's one parameter, in run.own_path: the module finds its own executable
// and runs on that; unkiv runs the same code on the file it is given. Every
// ending goes through the platform's exit or the end of run_archive, and
// both run the clean-up: it closes the output file and deletes it while it
// is still only partly written, ends an installer's run, and gives standard
// output back to the console after a quiet run. The break handler only ever
// runs from a point where the program checks for a pending break, never in
// signal context.
#include <cstdlib>
#include <cstring>

#include "archive/archive.h"
#include "decode/decode.h"
#include "extract/extract.h"
#include "platform/platform.h"
#include "run/run.h"

namespace {

char empty_text[1];

}  // namespace

void find_own_path(const char* argv0) {
  // Where the host cannot tell the running image, the path stays empty and
  // the run ends with "Can't open": a fixed name would open whatever file of
  // that name the working directory holds and take its archive for ours.
  if (!plat_own_path(run.own_path, sizeof run.own_path, argv0)) run.own_path[0] = '\0';
}

void exit_cleanup() {
  abandon_extraction();
  end_installer();
  if (options.sw_quiet) plat_redirect_stdout("CON");
}

int vuvodo_main(int argc, char** argv) {
  find_own_path(argc > 0 ? argv[0] : nullptr);
  return run_archive(argc, argv);
}

int run_archive(int argc, char** argv) {
  crc32_make_table();

  run.target_dir = empty_text;
  run.password = empty_text;

  // The banner names the file by what follows its last separator.
  const char* name = run.own_path;
  for (const char* p = run.own_path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  run.own_name = name;

  plat_on_exit(exit_cleanup);
  plat_on_break(break_handler);
  plat_prepare();

  // A '/' in a plain argument separates directories on every host, also
  // where it may begin a switch (Windows reads it so in paths).
  examine_arguments(argc, argv, plat_switch_chars, true);

  if (options.sw_quiet && !options.sw_yes) options.sw_quiet = 0;
  if (options.sw_quiet) plat_redirect_stdout("NUL");

  print_banner();
  derive_command();

  if (options.sw_garble && run.password[0] == '\0') fatal_error("Password missing");

  const bool specs_given = run.spec_count != 0;
  // (The default is never written through, as no argument is.)
  if (!specs_given) run.spec_args[run.spec_count++] = const_cast<char*>("*.*");
  // On a case-sensitive host another case would name another directory.
  if (!plat_case_sensitive) upcase_in_place(run.target_dir);
  // add_spec keeps an upper-cased copy; the arguments stay as typed, for
  // the messages that name them.
  for (int i = 0; i < run.spec_count; ++i) add_spec(run.spec_args[i]);

  process_archive(options.command);

  // A specification that selected nothing got the user nothing: the run
  // names it, and it counts as an error.
  // (An installer's run takes every entry: what followed "--" is its
  // command's.)
  if (specs_given && !install_run.active) report_unselecting_specs();
  if (counters.error_count != 0) {
    fatal_error("Found %5d error(s)!%s", counters.error_count, install_run.active ? " Not run." : "");
  }
  const int code = install_run.active ? run_installed_command() : 0;
  // The clean-up every other ending gets in plat_exit.
  exit_cleanup();
  return code;
}
