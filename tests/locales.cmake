# The locales that the tests and the fuzz targets run in beyond those that every system has,
# made from the system's locale sources (Debian's locales package) by localedef into a folder of
# the build tree, MARL_LOCPATH, that the runs name in LOCPATH. Included by the test suite and by
# the fuzz build; the first inclusion defines the targets:
#
# - german_locale (MARL_GERMAN_LOCALE_TARGET, empty when it cannot be made): de_DE.UTF-8, for
#   the translated runs.
# - multibyte_locales: the locales whose two-byte characters can end in a byte of the ASCII
#   range (BIG5, BIG5-HKSCS, GBK, GB18030, Shift_JIS, Johab), for the quoting tests.
#
# A locale whose source or character map is missing is left out with a warning; the runs that
# need it fail or skip and say why, and the rest of the build goes on.
set(MARL_LOCPATH ${PROJECT_BINARY_DIR}/tests/locpath)
find_program(MARL_LOCALEDEF localedef)
set(MARL_I18N_DIR /usr/share/i18n)

# Sets `made` in the caller to the file that marks locale NAME (from SOURCE and CHARMAP) as
# made, after adding the command that makes it, or to nothing when its sources are missing.
function(marl_locale name source charmap)
  set(made "" PARENT_SCOPE)
  if(NOT MARL_LOCALEDEF OR NOT EXISTS ${MARL_I18N_DIR}/locales/${source}
     OR NOT (EXISTS ${MARL_I18N_DIR}/charmaps/${charmap}.gz
             OR EXISTS ${MARL_I18N_DIR}/charmaps/${charmap}))
    message(WARNING "localedef, the locale source ${source} or the character map ${charmap} is "
                    "missing (Debian's locales package): ${name} cannot be made")
    return()
  endif()
  set(folder ${MARL_LOCPATH}/${name})
  # Shift_JIS puts the yen sign and the overline at the places of the backslash and the tilde,
  # Johab the won sign at the backslash's; the warning that says so would fail the command.
  add_custom_command(
    OUTPUT ${folder}/LC_CTYPE
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${folder}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MARL_LOCPATH}
    COMMAND ${MARL_LOCALEDEF} --no-warnings=ascii -i ${source} -f ${charmap} ${folder}
    COMMENT "Making the locale ${name}")
  set(made ${folder}/LC_CTYPE PARENT_SCOPE)
endfunction()

if(NOT TARGET multibyte_locales)
  marl_locale(de_DE.UTF-8 de_DE UTF-8)
  if(made)
    add_custom_target(german_locale DEPENDS ${made})
  endif()
  # name, source, character map
  set(multibyte_locales
      zh_TW.BIG5 zh_TW BIG5
      zh_HK.BIG5-HKSCS zh_HK BIG5-HKSCS
      zh_CN.GBK zh_CN GBK
      zh_CN.GB18030 zh_CN GB18030
      ja_JP.SJIS ja_JP SHIFT_JIS
      ko_KR.JOHAB ko_KR JOHAB)
  set(outputs)
  while(multibyte_locales)
    list(POP_FRONT multibyte_locales name source charmap)
    marl_locale(${name} ${source} ${charmap})
    list(APPEND outputs ${made})
  endwhile()
  add_custom_target(multibyte_locales DEPENDS ${outputs})
endif()
set(MARL_GERMAN_LOCALE_TARGET)
if(TARGET german_locale)
  set(MARL_GERMAN_LOCALE_TARGET german_locale)
endif()
