# Writes an assembler file that includes every file of DIST with .incbin, and a C++ table of their
# paths. Run at build time after the front end is built, so hashed file names need no configure step.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "the front end build produced no files in ${DIST}")
endif()
set(asm "/* generated: the embedded front end */\n\t.section .rodata.orvel_web_assets,\"a\"\n")
set(table "// generated: the embedded front end\n#include \"entries.hpp\"\n\nextern \"C\" {\n")
set(rows "")
set(index 0)
foreach(file IN LISTS files)
  set(full "${DIST}/${file}")
  string(REPLACE "\\" "\\\\" escaped_full "${full}")
  string(REPLACE "\"" "\\\"" escaped_full "${escaped_full}")
  string(REPLACE "\\" "\\\\" escaped_path "/${file}")
  string(REPLACE "\"" "\\\"" escaped_path "${escaped_path}")
  string(APPEND asm "\t.balign 16\n\t.global orvel_web_asset_${index}\n\t.hidden orvel_web_asset_${index}\n"
                    "orvel_web_asset_${index}:\n\t.incbin \"${escaped_full}\"\n"
                    "\t.global orvel_web_asset_${index}_end\n\t.hidden orvel_web_asset_${index}_end\n"
                    "orvel_web_asset_${index}_end:\n\t.byte 0\n")
  string(APPEND table "extern const unsigned char orvel_web_asset_${index}[];\n"
                      "extern const unsigned char orvel_web_asset_${index}_end[];\n")
  string(APPEND rows "    {\"${escaped_path}\", orvel_web_asset_${index}, orvel_web_asset_${index}_end},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")
string(APPEND table "}\n\nnamespace orvel::web_assets::detail {\n\nconst RawEntry kEntries[] = {\n${rows}};\n"
                    "const std::size_t kEntryCount = ${index};\n\n}  // namespace orvel::web_assets::detail\n")
file(WRITE "${OUT_S}" "${asm}")
file(WRITE "${OUT_CPP}" "${table}")
