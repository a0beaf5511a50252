# Libraries that only some commands need are not linked: each function pelso_core calls gets a small
# stub of the same name that opens the library on its first call (see src/support/lazy_library.cpp).
# Loading curl's and GMime's dependency chains (about 45 shared objects) at start-up cost every command,
# `pelso account list` included, several times its own work.
#
# pelso_lazy_library(TARGET NAME SYMBOL_FILE) writes the stubs of SYMBOL_FILE (a line "soname X", then one
# function name a line; # starts a comment) into an assembly source added to TARGET. A name followed by
# "if-open" marks a function that returns nothing and has nothing to do while the library is not open
# (a clean-up run at exit): its call then returns without opening the library. Only functions get stubs:
# the code reads a variable of such a library through pelso::lazy_variable (src/support/lazy_library.hpp).
# A new call into the library fails to link until its name is added to the file.
function(pelso_lazy_library target name symbol_file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${symbol_file})
  file(STRINGS ${symbol_file} lines)
  set(soname "")
  set(symbols "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    elseif(line MATCHES "^soname ([^ ]+)$")
      set(soname ${CMAKE_MATCH_1})
    elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)( if-open)?$")
      list(APPEND symbols "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    else()
      message(FATAL_ERROR "${symbol_file}: not a function name: ${line}")
    endif()
  endforeach()
  if(soname STREQUAL "" OR NOT symbols)
    message(FATAL_ERROR "${symbol_file}: needs a soname line and at least one function")
  endif()
  set(lib pelso_lazy_library_${name})
  set(asm "// Generated from ${symbol_file}; do not edit.\n")
  # The library record: its handle once opened (read by src/support/lazy_library.cpp), then its soname.
  string(APPEND asm "    .data\n    .p2align 3\n    .globl ${lib}\n    .hidden ${lib}\n"
                    "    .type ${lib}, @object\n${lib}:\n    .quad 0\n    .quad .Lsoname\n    .size ${lib}, 16\n"
                    "    .section .rodata.str1.1,\"aMS\",@progbits,1\n.Lsoname:\n    .asciz \"${soname}\"\n")
  set(i 0)
  foreach(entry IN LISTS symbols)
    if(entry MATCHES "^([^ ]+) if-open$")
      set(symbol ${CMAKE_MATCH_1})
      set(binder pelso_lazy_bind_if_open_entry)
    else()
      set(symbol ${entry})
      set(binder pelso_lazy_bind_entry)
    endif()
    # The stub jumps through its slot, which first points at the binding thunk and then at the function.
    string(APPEND asm
      "    .text\n    .p2align 4\n    .globl ${symbol}\n    .hidden ${symbol}\n    .type ${symbol}, @function\n"
      "${symbol}:\n    jmp *.Lslot${i}(%rip)\n    .size ${symbol}, .-${symbol}\n"
      ".Lbind${i}:\n    leaq .Ldescriptor${i}(%rip), %r11\n    jmp ${binder}\n"
      "    .data\n    .p2align 3\n.Lslot${i}:\n    .quad .Lbind${i}\n"
      ".Ldescriptor${i}:\n    .quad .Lslot${i}\n    .quad .Lname${i}\n    .quad ${lib}\n"
      "    .section .rodata.str1.1,\"aMS\",@progbits,1\n.Lname${i}:\n    .asciz \"${symbol}\"\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/lazy_${name}.S)
  # Rewritten only when it changes, so a configure run does not rebuild it.
  file(WRITE ${out}.new "${asm}")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE ${out})
endfunction()
