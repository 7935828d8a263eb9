# Chooses the interpreter the Python module is built for. A python3 first on
# PATH often lacks what the module needs (a pyenv or virtual-environment
# interpreter without NumPy), so every python3 on PATH is tried in order and
# the first with NumPy, C headers and a usable pybind11 wins; an interpreter
# named with Python3_EXECUTABLE is only checked, never replaced.
#
# sonmark_choose_python(<result> <report>) sets <result> to the interpreter
# (empty when none fits) and <report> to one line saying what was chosen and
# what each interpreter passed over lacks.

set(_sonmark_python_probe ${CMAKE_CURRENT_LIST_DIR}/python_probe.py)

# <missing> lists what `interpreter` lacks ("" when it fits); <version> its version.
function(sonmark_probe_python interpreter version missing)
  execute_process(COMMAND "${interpreter}" "${_sonmark_python_probe}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    string(REGEX REPLACE "\n.*" "" error "${error}")
    set(${version} "?" PARENT_SCOPE)
    set(${missing} "a working interpreter (${error})" PARENT_SCOPE)
    return()
  endif()
  # Three lines; an empty middle line must survive the split.
  string(REPLACE "\n" ";" lines "${output};;")
  list(GET lines 0 found_version)
  list(GET lines 1 lacks)
  list(GET lines 2 pybind11_dir)
  string(REPLACE "," ", " lacks "${lacks}")
  find_file(pybind11_config NAMES pybind11Config.cmake pybind11-config.cmake
    HINTS "${pybind11_dir}" PATH_SUFFIXES lib/cmake/pybind11 share/cmake/pybind11 NO_CACHE)
  if(NOT pybind11_config)
    if(lacks)
      string(APPEND lacks ", ")
    endif()
    string(APPEND lacks "pybind11 (pybind11-dev, or pybind11 installed into it)")
  endif()
  set(${version} "${found_version}" PARENT_SCOPE)
  set(${missing} "${lacks}" PARENT_SCOPE)
endfunction()

function(sonmark_choose_python result report)
  if(Python3_EXECUTABLE)
    set(candidates "${Python3_EXECUTABLE}")
  else()
    set(candidates "")
    set(seen "")
    string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
    foreach(dir IN LISTS path_dirs)
      set(candidate "${dir}/python3")
      if(dir STREQUAL "" OR NOT EXISTS "${candidate}" OR IS_DIRECTORY "${candidate}")
        continue()
      endif()
      file(REAL_PATH "${candidate}" real)
      if(NOT real IN_LIST seen)
        list(APPEND seen "${real}")
        list(APPEND candidates "${candidate}")
      endif()
    endforeach()
  endif()

  set(passed_over "")
  foreach(candidate IN LISTS candidates)
    sonmark_probe_python("${candidate}" version missing)
    if(missing STREQUAL "")
      set(line "${candidate} (${version})")
      if(passed_over)
        list(JOIN passed_over "; " passed_over)
        string(APPEND line "; passed over ${passed_over}")
      endif()
      set(${result} "${candidate}" PARENT_SCOPE)
      set(${report} "${line}" PARENT_SCOPE)
      return()
    endif()
    list(APPEND passed_over "${candidate} (${version}): lacks ${missing}")
  endforeach()

  if(NOT candidates)
    set(passed_over "no python3 on PATH")
  endif()
  list(JOIN passed_over "; " passed_over)
  set(${result} "" PARENT_SCOPE)
  set(${report} "${passed_over}" PARENT_SCOPE)
endfunction()
