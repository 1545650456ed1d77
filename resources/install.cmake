# Where `cmake --install` and the Debian package put things. Executables go to bin/ and
# nothing else does on a freedesktop system: the language files, the menu entry, the icons,
# the AppStream metadata, the JPEG XR file type, the file managers' entries, the shell
# completion and the manual pages go under share/. The program finds its languages there
# from its own location (see lang/LangHelper.h). A Windows install is a portable folder:
# the language files lie beside the executable.
set(_pixmuter_res ${CMAKE_CURRENT_LIST_DIR})
# One id on the desktop: the desktop entry's name, the metainfo id and the icon name.
set(PIXMUTER_APP_ID org.example.pixmuter)
# Folders created by the install get the usual modes whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(GLOB _pixmuter_languages CONFIGURE_DEPENDS ${_pixmuter_res}/lang/*.ini)
if(WIN32)
  install(FILES ${_pixmuter_languages} DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(FILES ${_pixmuter_languages} DESTINATION ${CMAKE_INSTALL_DATADIR}/pixmuter/languages)

  if(PIXMUTER_GUI)
    install(FILES ${_pixmuter_res}/linux/${PIXMUTER_APP_ID}.desktop
      DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${_pixmuter_res}/linux/${PIXMUTER_APP_ID}.metainfo.xml
      DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    install(FILES ${_pixmuter_res}/pixmuter.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/96x96/apps RENAME ${PIXMUTER_APP_ID}.png)
    foreach(_size 48 128 256)
      install(FILES ${_pixmuter_res}/icons/${_size}x${_size}/pixmuter.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps RENAME ${PIXMUTER_APP_ID}.png)
    endforeach()
    install(FILES ${_pixmuter_res}/icons/scalable/pixmuter.svg
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${PIXMUTER_APP_ID}.svg)

    # "Convert with Pixmuter" in Dolphin (a service menu) and Nemo (one action per
    # format), written from the built CLI's list of formats and the desktop entry's types.
    set(_actions ${CMAKE_CURRENT_BINARY_DIR}/file-manager)
    set(_service_menu ${_actions}/kio/${PIXMUTER_APP_ID}.convert.desktop)
    add_custom_command(OUTPUT ${_service_menu}
      COMMAND bash ${_pixmuter_res}/linux/make-file-manager-actions.sh $<TARGET_FILE:pixmuter-cli>
              ${_pixmuter_res}/linux/${PIXMUTER_APP_ID}.desktop ${_actions}
      DEPENDS pixmuter-cli ${_pixmuter_res}/linux/make-file-manager-actions.sh
              ${_pixmuter_res}/linux/${PIXMUTER_APP_ID}.desktop
      COMMENT "Writing the file managers' Convert with Pixmuter entries")
    add_custom_target(pixmuter-file-manager-actions ALL DEPENDS ${_service_menu})
    install(FILES ${_service_menu} DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus)
    install(DIRECTORY ${_actions}/nemo/ DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions
      FILES_MATCHING PATTERN "*.nemo_action")
  endif()
  # Where bash-completion looks for a command's completion when it is first needed.
  install(FILES ${_pixmuter_res}/completion/pixmuter-cli.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pixmuter-cli)
  # zsh's folder for completions that packages bring, in every zsh's function path on Debian.
  install(FILES ${_pixmuter_res}/completion/_pixmuter-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  # The CLI reads JPEG XR too, so the file type goes with either program.
  install(FILES ${_pixmuter_res}/linux/${PIXMUTER_APP_ID}.mime.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME ${PIXMUTER_APP_ID}.xml)

  # Manual pages are installed compressed, as man-db and Debian expect; -n keeps the name
  # and time out of the archive so that a rebuild gives the same bytes.
  set(_pixmuter_pages pixmuter-cli.1)
  if(PIXMUTER_GUI)
    list(APPEND _pixmuter_pages pixmuter.1)
  endif()
  set(_pixmuter_gz)
  foreach(_page ${_pixmuter_pages})
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/man/${_page})
    add_custom_command(OUTPUT ${_out}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${_pixmuter_res}/man/${_page} ${_out}
      COMMAND gzip -9nf ${_out}
      DEPENDS ${_pixmuter_res}/man/${_page}
      COMMENT "Compressing manual page ${_page}")
    list(APPEND _pixmuter_gz ${_out}.gz)
  endforeach()
  add_custom_target(pixmuter-manpages ALL DEPENDS ${_pixmuter_gz})
  install(FILES ${_pixmuter_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # Debian's place for the licence and the history; the folder is named after the package.
  set(_changelog ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog)
  add_custom_command(OUTPUT ${_changelog}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${_pixmuter_res}/debian/changelog ${_changelog}
    COMMAND gzip -9nf ${_changelog}
    DEPENDS ${_pixmuter_res}/debian/changelog
    COMMENT "Compressing the changelog")
  add_custom_target(pixmuter-changelog ALL DEPENDS ${_changelog}.gz)
  install(FILES ${_pixmuter_res}/debian/copyright ${_changelog}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pixmuter)

  include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/PixmuterPackage.cmake)
endif()
unset(_pixmuter_res)
