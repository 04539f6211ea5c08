# Makes the man page from the program's own help: help2man writes the page
# from `spkdrv --help` and `--version`, with a COMMANDS section that holds
# every subcommand's --help.
#   cmake -DSPKDRV=PROGRAM -DHELP2MAN=help2man -DOUT=spkdrv.1 -P man_page.cmake
execute_process(COMMAND ${SPKDRV} --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SPKDRV} --help: exit ${rc}")
endif()
string(REGEX REPLACE ".*\nSubcommands:\n" "" commands "${top}")
string(REGEX MATCHALL "\n?  [a-z][-a-z]*" names "${commands}")
set(include "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${SPKDRV} ${name} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SPKDRV} ${name} --help: exit ${rc}")
  endif()
  # roff: a backslash is written \e, a minus sign \- (so that options copy
  # as typed), and a line may not begin with a dot or a quote.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND include ".SS \"spkdrv ${name}\"\n.nf\n${help}.fi\n")
endforeach()
get_filename_component(dir "${OUT}" DIRECTORY)
file(WRITE "${dir}/spkdrv.h2m" "${include}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --name "PC speaker MIDI driver and XMID sequencer, with a host stand-in"
    --include "${dir}/spkdrv.h2m" --output "${OUT}" ${SPKDRV}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man: exit ${rc}")
endif()
