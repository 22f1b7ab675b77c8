# morvane_incbin(<out-var> <symbol> <file>): an assembler source that embeds
# <file> as the read-only byte array <symbol> (and <symbol>_end after it).
function(morvane_incbin out_var symbol file)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.S")
  file(WRITE "${source}.in"
"    .section .rodata
    .balign 16
    .global ${symbol}
    .type ${symbol}, @object
${symbol}:
    .incbin \"${file}\"
    .global ${symbol}_end
    .type ${symbol}_end, @object
    .size ${symbol}_end, 1
${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file("${source}.in" "${source}" COPYONLY)
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${file}")
  set(${out_var} "${source}" PARENT_SCOPE)
endfunction()
