# Desktop integration for Linux and other freedesktop systems: the menu entry, the icons
# and the AppStream metadata. The language files are installed beside the executable by
# the top-level list file.
if(PIXMUTER_GUI)
  set(_pixmuter_res ${CMAKE_CURRENT_LIST_DIR})
  install(FILES ${_pixmuter_res}/linux/pixmuter.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${_pixmuter_res}/linux/org.example.pixmuter.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${_pixmuter_res}/pixmuter.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/96x96/apps)
  foreach(_size 48 128 256)
    install(FILES ${_pixmuter_res}/icons/${_size}x${_size}/pixmuter.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
  endforeach()
  unset(_size)
  unset(_pixmuter_res)
endif()
