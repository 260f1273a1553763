# kelo_windows_symbols(TARGET): a shipped binary as Windows debuggers read it.
# lld writes the CodeView information into TARGET's PDB beside it (bin/NAME.pdb)
# and names that PDB in the binary's CodeView (RSDS) record by file name alone,
# as the symbol server and a crash dump look it up. The DWARF that the static
# MinGW runtimes bring along is stripped after the link, which leaves the record
# and so the match with the PDB as they are. The tests run on the stripped file.
if(KELO_WINDOWS)
  find_program(KELO_LLVM_STRIP NAMES llvm-strip llvm-strip-14 REQUIRED)
endif()

function(kelo_windows_symbols target)
  if(NOT KELO_WINDOWS)
    return()
  endif()
  target_link_options(${target} PRIVATE "-Wl,--pdb=" "-Wl,--Xlink=-pdbaltpath:%_PDB%")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KELO_LLVM_STRIP} --strip-debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
