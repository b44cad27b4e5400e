/* The released x86-64 module's whole layout, in place of the linker's own
   script.

   Two loaded parts, in this order in the file and in memory:
     code    the headers, the dynamic linking tables, the code and the
             read-only data (read and execute);
     relro   what the dynamic linker fills in and then makes read-only
             (the start-up and exit tables, the dynamic table, the GOT),
             then, from the next page in memory on, the zero-filled data
             (read and write).
   The read-only-after-start part must end on a page in memory, or its last
   page would stay writable. The linker's own script puts it right before
   the initialised data, so its end on a page fixes where it starts in the
   file: the code in front of it is padded up to that point, and once the
   code passes it the whole file grows by a page. Here it ends on a page by
   zero-filled memory that takes no bytes in the file: every part follows
   the one before it in the file without padding, whatever the code's size,
   and only memory is rounded to pages. The module has no initialised
   writable data (.data), which would need a page-aligned place in the file
   behind that range, or a loaded part of its own: the link stops should
   any appear (make it zero-filled, or const).

   What the start-up files bring and nothing in the module reads is left
   out: their notes (the oldest kernel, the processor baseline), their
   unwind records, and the compilers' version strings. The small code
   sections of the start-up files and the read-only data share one section
   header with the code. */
ENTRY(_start)

PHDRS
{
  headers PT_PHDR PHDRS;
  interp PT_INTERP;
  code PT_LOAD FILEHDR PHDRS;
  relro PT_LOAD;
  dynamic PT_DYNAMIC;
  stack 0x6474e551 FLAGS(6);   /* PT_GNU_STACK: read and write, never execute */
  relro_range 0x6474e552 FLAGS(4);   /* PT_GNU_RELRO */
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
    *(.plt) *(.iplt) *(.plt.got) *(.plt.sec)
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
  }

  __code_file_end = .;
  /* The linker's range of what it makes read-only starts here; but it would
     move that range so that its last section ends on a page, which is what
     costs the padding. The parts go at the same place within the next page
     in memory as in the file instead. */
  . = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));
  . = __code_file_end + CONSTANT (MAXPAGESIZE);
  .init_array :
  {
    PROVIDE_HIDDEN (__init_array_start = .);
    KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP (*(.init_array))
    PROVIDE_HIDDEN (__init_array_end = .);
  } :relro :relro_range
  .fini_array :
  {
    PROVIDE_HIDDEN (__fini_array_start = .);
    KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
    KEEP (*(.fini_array))
    PROVIDE_HIDDEN (__fini_array_end = .);
  }
  .data.rel.ro : { *(.data.rel.ro.local*) *(.data.rel.ro .data.rel.ro.*) }
  .dynamic : { *(.dynamic) } :relro :relro_range :dynamic
  .got : { *(.got.plt) *(.igot.plt) *(.got) *(.igot) } :relro :relro_range
  __relro_file_end = .;
  /* The range ends on the next page, in memory only; said so, the linker
     has nothing to move. */
  . = DATA_SEGMENT_RELRO_END (ALIGN (CONSTANT (MAXPAGESIZE)) - ., .);

  /* The zero-filled data on the next page, in the same loaded part: its
     bytes in the file end with the GOT. */
  . = ALIGN (CONSTANT (MAXPAGESIZE));
  .data :
  {
    *(.data .data.*)
    *(.tm_clone_table)
  } :relro
  ASSERT (SIZEOF (.data) == 0, "the module keeps no initialised writable data: make it zero-filled or const (cmake/module_x86_64.ld)")
  _edata = .; PROVIDE (edata = .);
  __bss_start = .;
  .bss :
  {
    *(.dynbss)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(. != 0 ? 8 : 1);
  }
  . = ALIGN(8);
  _end = .; PROVIDE (end = .);
  . = DATA_SEGMENT_END (.);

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
  .gnu.attributes 0 : { KEEP (*(.gnu.attributes)) }

  /DISCARD/ : { *(.note.GNU-stack) *(.note.ABI-tag) *(.note.gnu.property) *(.note.gnu.build-id)
                *(.eh_frame) *(.eh_frame_hdr) *(.sframe) *(.comment) *(.gnu_debuglink) *(.gnu.lto_*) }
}
