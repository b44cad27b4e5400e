/* Added to the linker's own script for the released ELF module: sections
   that the start-up files bring and that nothing in the module reads. The
   notes name the oldest kernel and the processor baseline, which no loader
   needs to start the module (each costs a program header as well); the
   start-up files' unwind records serve an unwinder the module never runs. */
SECTIONS
{
  /DISCARD/ : { *(.note.ABI-tag) *(.note.gnu.property) *(.eh_frame) }
}
INSERT AFTER .interp;
