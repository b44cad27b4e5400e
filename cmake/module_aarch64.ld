/* The released aarch64 module's whole layout, in place of the linker's own
   script. Two loaded parts: the headers, the dynamic linking tables, the
   code and the read-only data (read and execute); then the start-up and
   exit tables, the dynamic table, the GOT and the data (read and write).
   The module is linked without a read-only-after-start part (see
   CMakeLists.txt), so nothing has to end on a page: the second part goes on
   in the file right behind the first, at the same place within a 64 KiB
   page in memory, which loads on kernels with 4 KiB and with 64 KiB pages.

   As on x86-64 (module_x86_64.ld), what the start-up files bring and nothing
   in the module reads is left out (notes, unwind records, the compilers'
   version strings), and the start-up files' small code sections, the PLT
   and the read-only data share one section header with the code. */
ENTRY(_start)

PHDRS
{
  headers PT_PHDR PHDRS;
  interp PT_INTERP;
  code PT_LOAD FILEHDR PHDRS;
  data PT_LOAD;
  dynamic PT_DYNAMIC;
  stack 0x6474e551 FLAGS(6);   /* PT_GNU_STACK: read and write, never execute */
}

SECTIONS
{
  . = SEGMENT_START("text-segment", 0) + SIZEOF_HEADERS;
  .interp : { *(.interp) } :code :interp
  .gnu.hash : { *(.gnu.hash) } :code
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .gnu.version : { *(.gnu.version) }
  .gnu.version_d : { *(.gnu.version_d) }
  .gnu.version_r : { *(.gnu.version_r) }
  .rela.dyn :
  {
    *(.rela.init) *(.rela.text .rela.text.*) *(.rela.fini) *(.rela.rodata .rela.rodata.*)
    *(.rela.init_array) *(.rela.fini_array) *(.rela.data.rel.ro .rela.data.rel.ro.*)
    *(.rela.data .rela.data.*) *(.rela.got) *(.rela.bss .rela.bss.*) *(.rela.ifunc)
  }
  .rela.plt : { *(.rela.plt) *(.rela.iplt) }
  .text :
  {
    KEEP (*(SORT_NONE(.init)))
    *(.plt) *(.iplt)
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *(.text.exit .text.exit.*)
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *(SORT(.text.sorted.*))
    *(.text .stub .text.*)
    KEEP (*(SORT_NONE(.fini)))
    PROVIDE (__etext = .);
    PROVIDE (_etext = .);
    PROVIDE (etext = .);
    *(.rodata .rodata.*)
  } =0x1f2003d5

  /* The same place within the next page in memory as in the file. */
  . = ALIGN (CONSTANT (MAXPAGESIZE)) + (. & (CONSTANT (MAXPAGESIZE) - 1));
  .init_array :
  {
    PROVIDE_HIDDEN (__init_array_start = .);
    KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP (*(.init_array))
    PROVIDE_HIDDEN (__init_array_end = .);
  } :data
  .fini_array :
  {
    PROVIDE_HIDDEN (__fini_array_start = .);
    KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
    KEEP (*(.fini_array))
    PROVIDE_HIDDEN (__fini_array_end = .);
  }
  .data.rel.ro : { *(.data.rel.ro.local*) *(.data.rel.ro .data.rel.ro.*) }
  .dynamic : { *(.dynamic) } :data :dynamic
  .got : { *(.got.plt) *(.igot.plt) *(.got) *(.igot) } :data
  .data :
  {
    PROVIDE (__data_start = .);
    *(.data .data.*)
    *(.tm_clone_table)
  }
  _edata = .; PROVIDE (edata = .);
  __bss_start = .;
  __bss_start__ = .;
  .bss :
  {
    *(.dynbss)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(. != 0 ? 8 : 1);
  }
  _bss_end__ = .; __bss_end__ = .;
  . = ALIGN(8);
  __end__ = .;
  _end = .; PROVIDE (end = .);

  /* Debugging information, in builds that make it (never loaded). */
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_macinfo 0 : { *(.debug_macinfo) }
  .debug_pubtypes 0 : { *(.debug_pubtypes) }
  .debug_pubnames 0 : { *(.debug_pubnames) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_macro 0 : { *(.debug_macro) }
  .debug_names 0 : { *(.debug_names) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_sup 0 : { *(.debug_sup) }
  .ARM.attributes 0 : { KEEP (*(.ARM.attributes)) KEEP (*(.gnu.attributes)) }

  /DISCARD/ : { *(.note.GNU-stack) *(.note.ABI-tag) *(.note.gnu.property) *(.note.gnu.build-id)
                *(.eh_frame) *(.eh_frame_hdr) *(.sframe) *(.comment) *(.gnu_debuglink) *(.gnu.lto_*) }
}
