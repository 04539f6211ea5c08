# Fails unless the man page PAGE has a section for each command, with its
# options, and the exit status.
file(READ "${PAGE}" page)
foreach(want ".SS \"spkdrv render\"" ".SS \"spkdrv play\"" ".SS \"spkdrv info\"" ".SS \"spkdrv run\""
    "\\-\\-output\\-dir" "\\-\\-max\\-size" "Exit status: 0 done; 1 usage error" "Usage: spkdrv render"
    "left/right seek 5 s" "Home start" "n/p next/previous file" "\\-\\-shuffle" "\\-\\-repeat")
  string(FIND "${page}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} lacks ${want}")
  endif()
endforeach()
