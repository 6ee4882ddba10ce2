# Writes the message template of one text domain: every text of the domain's sources that is
# marked for the catalogue. The one definition of how templates are made, used by the `pot`
# target (which refreshes the committed templates) and by the test that checks them.
#
#   cmake -DXGETTEXT=path -DDOMAIN=name -DVERSION=x.y -DSOURCE_DIR=dir -DFILES=list
#         -DOUTPUT=file [-DKEEP_DATE=ON] -P template.cmake
#
# FILES names a file that lists the domain's sources, one a line, relative to SOURCE_DIR, so
# that the template's references do not depend on where the tree was checked out. Locations
# name the file alone: moving a text within its file leaves the template as it was. With
# KEEP_DATE, an existing OUTPUT that differs from the new template in its creation date alone
# is left untouched, so refreshing the templates changes no file when no text changed.
foreach(setting XGETTEXT DOMAIN VERSION SOURCE_DIR FILES OUTPUT)
  if(NOT DEFINED ${setting})
    message(FATAL_ERROR "template.cmake needs -D${setting}=...")
  endif()
endforeach()

set(fresh ${OUTPUT}.new)
execute_process(
  COMMAND ${XGETTEXT}
    --language=C++ --from-code=UTF-8
    # _() and N_() of libsupport/i18n.h and ipc/ipc_common.h; the C library's own gettext
    # family stays on the default keyword list. Formats are flagged from printf, error and
    # their kin, which xgettext knows.
    --keyword=_ --keyword=N_
    --add-comments=TRANSLATORS:
    --add-location=file
    --package-name=${DOMAIN} --package-version=${VERSION}
    "--copyright-holder=The Marl developers"
    --msgid-bugs-address=marl-bugs@example.org
    --directory=${SOURCE_DIR} --files-from=${FILES}
    --output=${fresh}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${fresh})
  message(FATAL_ERROR "xgettext could not make the template of ${DOMAIN}")
endif()

function(without_date file result)
  file(READ ${file} text)
  string(REGEX REPLACE "\n\"POT-Creation-Date: [^\n]*\n" "\n" text "${text}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

if(KEEP_DATE AND EXISTS ${OUTPUT})
  without_date(${OUTPUT} old)
  without_date(${fresh} new)
  if(old STREQUAL new)
    file(REMOVE ${fresh})
    return()
  endif()
endif()
file(RENAME ${fresh} ${OUTPUT})
