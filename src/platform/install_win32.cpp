// Installers on Windows: not yet.
#include "platform/platform.h"

void plat_note_start_folder() {}
PlatFolder plat_open_temp_base(char*, size_t) { return kNoFolder; }
int plat_make_run_folder(PlatFolder, char*, size_t) { return -1; }
bool plat_enter_folder(PlatFolder) { return false; }
bool plat_remove_run_folder() { return true; }
int plat_run_command(const char*, const char*, int, char* const*, int, const char*, const char**) { return -126; }
