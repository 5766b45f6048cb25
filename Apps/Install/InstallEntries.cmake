# Run by `cmake --install`: the desktop entries name the installed programs by their full path, worked out
# now because the prefix may be given only when installing (cmake --install --prefix). Then the build number
# the install offer reads, and, outside a package's staging folder, the list of installed files that
# `make uninstall` removes and the menus' caches. QUORVANE_INSTALL_SOURCE, QUORVANE_INSTALL_STAGING and
# QUORVANE_BUILD_NUMBER are set before this runs.
set(_bin "${CMAKE_INSTALL_PREFIX}/bin")
set(_share "${CMAKE_INSTALL_PREFIX}/share")
foreach(_program quorvane quorvane-host)
    # One quoted argument of an Exec line: backslash, quote, backtick and dollar escaped by a backslash (the
    # backslash itself twice over), a percent doubled.
    set(_path "${_bin}/${_program}")
    string(REPLACE "\\" "\\\\\\\\" _path "${_path}")
    string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" _path "${_path}")
    string(REPLACE "%" "%%" _path "${_path}")
    set(EXEC "\"${_path}\"")
    configure_file(${QUORVANE_INSTALL_SOURCE}/${_program}.desktop.in ${QUORVANE_INSTALL_STAGING}/${_program}.desktop
                   @ONLY)
endforeach()
file(WRITE ${QUORVANE_INSTALL_STAGING}/build "${QUORVANE_BUILD_NUMBER}\n")
file(INSTALL ${QUORVANE_INSTALL_STAGING}/quorvane.desktop ${QUORVANE_INSTALL_STAGING}/quorvane-host.desktop
     DESTINATION "${_share}/applications")
file(INSTALL ${QUORVANE_INSTALL_STAGING}/build DESTINATION "${_share}/quorvane")

if("$ENV{DESTDIR}" STREQUAL "")
    set(_list "${_share}/quorvane/installed-files")
    set(_files ${CMAKE_INSTALL_MANIFEST_FILES} "${_list}")
    list(REMOVE_DUPLICATES _files)
    string(REPLACE ";" "\n" _files "${_files}")
    file(WRITE "${_list}" "${_files}\n")
    # Menus and file managers read caches of the entries and icons (a package's triggers refresh them there).
    find_program(_desktop_db update-desktop-database)
    if(_desktop_db)
        execute_process(COMMAND ${_desktop_db} -q "${_share}/applications")
    endif()
    find_program(_icon_cache gtk-update-icon-cache)
    if(_icon_cache AND EXISTS "${_share}/icons/hicolor/index.theme")
        execute_process(COMMAND ${_icon_cache} -q -t "${_share}/icons/hicolor")
    endif()
endif()
