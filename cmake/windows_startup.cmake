# What varkel.exe costs before its first prompt.
#
# Its sections lie in the file at page boundaries, as they lie in memory: the loader can then map
# the file as it is (Wine, for one, otherwise reads every section into fresh memory).
add_link_options(-Wl,--file-alignment,4096)

# System DLLs that only some commands need are loaded on first use on Windows: the loader maps
# every DLL a program imports before main runs, and user32 and gdi32 (the screen), winscard
# (readers), crypt32 (OpenSSL's certificate stores), ws2_32 (the virtual key over TCP) and
# setupapi and hid (HID keys) each add to the time before the first prompt when they are mapped
# at start (user32 the most: it connects the process to the window system).
#
# For each DLL, a delay-import library is made at configure time from mingw-w64's import library
# (its function exports; data cannot be imported on first use) and put in a directory that is
# searched before the toolchain's, so that every "-l<name>" of the link (ours, OpenSSL's, the
# toolchain's defaults) takes it. mingw-w64's runtime has the loader (__delayLoadHelper2).
set(VARKEL_DELAY_LOADED user32 gdi32 winscard crypt32 ws2_32 setupapi hid)

function(varkel_delay_load_libraries out_dir)
  file(MAKE_DIRECTORY ${out_dir})
  foreach(name IN LISTS VARKEL_DELAY_LOADED)
    find_library(VARKEL_IMPORT_LIB_${name} NAMES lib${name}.a REQUIRED NO_CACHE)
    set(import_lib ${VARKEL_IMPORT_LIB_${name}})
    set(delay_lib ${out_dir}/lib${name}.a)
    if(EXISTS ${delay_lib} AND NOT ${import_lib} IS_NEWER_THAN ${delay_lib})
      continue()
    endif()
    execute_process(COMMAND ${CMAKE_DLLTOOL} --identify ${import_lib} OUTPUT_VARIABLE dll
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    execute_process(COMMAND ${CMAKE_NM} -g ${import_lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed_nm)
    if(failed OR failed_nm OR dll STREQUAL "")
      message(FATAL_ERROR "cannot read the import library ${import_lib}")
    endif()
    # A function has its thunk (T name) and its pointer (I __imp_name); data only the pointer.
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" thunks "${symbols}")
    set(exports "")
    foreach(thunk IN LISTS thunks)
      string(REGEX REPLACE "^[0-9a-f]+ T " "" fn "${thunk}")
      if(symbols MATCHES " I __imp_${fn}\n")
        string(APPEND exports "  ${fn}\n")
      endif()
    endforeach()
    file(WRITE ${out_dir}/${name}.def "LIBRARY ${dll}\nEXPORTS\n${exports}")
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${out_dir}/${name}.def --output-delaylib ${delay_lib}
                            --dllname ${dll} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dlltool could not make ${delay_lib}")
    endif()
    # Code that the import library carries besides its imports (ws2_32's getaddrinfo fallbacks,
    # gai_strerrorA) goes into the delay-import library as it is.
    execute_process(COMMAND ${CMAKE_AR} t ${import_lib} OUTPUT_VARIABLE members RESULT_VARIABLE failed)
    string(REPLACE "\n" ";" members "${members}")
    list(FILTER members EXCLUDE REGEX "^(lib${name}(s[0-9]+|h|t)\\.o)?$")
    if(members)
      set(extract ${out_dir}/${name}.members)
      file(REMOVE_RECURSE ${extract})
      file(MAKE_DIRECTORY ${extract})
      execute_process(COMMAND ${CMAKE_AR} x ${import_lib} ${members} WORKING_DIRECTORY ${extract}
                      RESULT_VARIABLE failed)
      if(NOT failed)
        execute_process(COMMAND ${CMAKE_AR} rs ${delay_lib} ${members} WORKING_DIRECTORY ${extract}
                        RESULT_VARIABLE failed)
      endif()
      if(failed)
        message(FATAL_ERROR "cannot copy the code of ${import_lib} into ${delay_lib}")
      endif()
    endif()
  endforeach()
endfunction()

varkel_delay_load_libraries(${CMAKE_BINARY_DIR}/delay-load)
link_directories(BEFORE ${CMAKE_BINARY_DIR}/delay-load)
