# The files a MinGW build of the agent needs beside it: Qt's DLLs, the plugins it loads (the
# Windows platform, the ICO format, the native style) in their folders, and the C++ runtime DLLs
# that Qt and the agent share. Qt stays a set of replaceable DLLs (its licence asks that a user
# can swap them); a self-update replaces only the executable, so a release that changes Qt ships
# as a new installer.
function(kc_deploy_qt target destination)
  set(qt "${KC_WINDOWS_QT}")
  set(top "${qt}/bin/Qt6Core.dll" "${qt}/bin/Qt6Gui.dll" "${qt}/bin/Qt6Widgets.dll")
  foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" REALPATH)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "the compiler's ${runtime} was not found")
    endif()
    list(APPEND top "${path}")
  endforeach()
  set(plugins platforms/qwindows.dll imageformats/qico.dll styles/qwindowsvistastyle.dll)
  foreach(f ${top})
    if(NOT EXISTS "${f}")
      message(FATAL_ERROR "${f} is missing from the Qt build")
    endif()
  endforeach()

  set(commands)
  foreach(f ${top})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${f}" "$<TARGET_FILE_DIR:${target}>/")
  endforeach()
  foreach(p ${plugins})
    if(NOT EXISTS "${qt}/plugins/${p}")
      message(FATAL_ERROR "${qt}/plugins/${p} is missing from the Qt build")
    endif()
    get_filename_component(sub "${p}" DIRECTORY)
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/${sub}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${qt}/plugins/${p}" "$<TARGET_FILE_DIR:${target}>/${sub}/")
    install(FILES "${qt}/plugins/${p}" DESTINATION "${destination}/${sub}")
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
  install(FILES ${top} DESTINATION "${destination}")
  # Installed without their symbols (the C++ runtime DLL alone is 24 MB with them, 2 without);
  # the build tree keeps them for debugging.
  set(installed)
  foreach(f ${top})
    get_filename_component(name "${f}" NAME)
    list(APPEND installed "${destination}/${name}")
  endforeach()
  foreach(p ${plugins})
    list(APPEND installed "${destination}/${p}")
  endforeach()
  install(CODE "
    foreach(f ${installed})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${f}\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"strip failed: \${f}\")
      endif()
    endforeach()")
endfunction()
