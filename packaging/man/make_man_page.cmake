# cmake -DEXE=program -DNAME=name -DSUMMARY=text -DVERSION=v -DFILES=text -DOUT=page.1.gz -P make_man_page.cmake
# A section 1 manual page whose options are the program's own --help, so
# the two never differ; written gzip-compressed as Debian installs pages.
# A sanitizer build's leak check is the tests' business, not the build's.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(COMMAND ${EXE} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --help failed (${status})")
endif()
function(escape text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # A line starting with a control character would be taken for a request.
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
escape("${help}" help)
escape("${SUMMARY}" summary)
# FILES: lines separated by "|" (a list would split the command line).
string(REPLACE "|" "\n" files "${FILES}")
escape("${files}" files)
string(TOUPPER "${NAME}" title)
escape("${NAME}" name)
set(page ".TH ${title} 1 \"\" \"${VERSION}\" \"User Commands\"
.SH NAME
${name} \\- ${summary}
.SH DESCRIPTION
The options and their defaults, as \\fB${name} \\-\\-help\\fR prints them:
.PP
.nf
${help}.fi
")
if(FILES)
  string(APPEND page ".SH FILES\n.nf\n${files}\n.fi\n")
endif()
get_filename_component(dir ${OUT} DIRECTORY)
file(WRITE ${dir}/${NAME}.1 "${page}")
execute_process(COMMAND gzip -9nf ${dir}/${NAME}.1 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${dir}/${NAME}.1")
endif()
