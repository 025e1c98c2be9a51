# The model files a build accepts: the SHA-256 of config.json, model.safetensors and
# tokenizer.json.gz, each 64 lowercase hexadecimal digits, or none at all. They are given as the
# three digests or computed from a directory that holds the files; either way a set velto could
# never match (a digest left out, or one that is not a SHA-256) stops the configuration here
# instead of producing a build that refuses every model.

set(VELTO_MODEL_FILE_NAMES config.json model.safetensors tokenizer.json.gz)
set(VELTO_MODEL_PIN_NAMES VELTO_MODEL_SHA256_CONFIG VELTO_MODEL_SHA256_WEIGHTS VELTO_MODEL_SHA256_TOKENIZER)

# Sets the three VELTO_MODEL_SHA256_* variables in the caller's scope, from `model_dir` when it
# is not empty, else from the digests `VELTO_MODEL_SHA256_*` already hold.
function(velto_model_pins model_dir)
  if(NOT model_dir STREQUAL "")
    if(NOT IS_DIRECTORY "${model_dir}")
      message(FATAL_ERROR "VELTO_MODEL_DIR is ${model_dir}, which is not a directory; give one that holds "
        "config.json, model.safetensors and tokenizer.json.gz")
    endif()
    foreach(file pin IN ZIP_LISTS VELTO_MODEL_FILE_NAMES VELTO_MODEL_PIN_NAMES)
      set(path "${model_dir}/${file}")
      if(IS_DIRECTORY "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "VELTO_MODEL_DIR is ${model_dir}, which holds no file ${file}; the build pins the "
          "three files config.json, model.safetensors and tokenizer.json.gz found there")
      endif()
      file(SHA256 "${path}" digest)
      # A digest given as well must name the same file: one of the two would be ignored.
      if(NOT "${${pin}}" STREQUAL "" AND NOT "${${pin}}" STREQUAL digest)
        message(FATAL_ERROR "${pin} is ${${pin}}, but ${file} in VELTO_MODEL_DIR has the SHA-256 ${digest}; "
          "give one of the two (-U${pin} drops a digest an earlier configuration kept)")
      endif()
      set(${pin} ${digest})
      # The pins follow the files: changing one configures the build again.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    endforeach()
  endif()
  set(given 0)
  set(missing "")
  foreach(pin IN LISTS VELTO_MODEL_PIN_NAMES)
    if("${${pin}}" STREQUAL "")
      list(APPEND missing ${pin})
    else()
      math(EXPR given "${given} + 1")
      string(LENGTH "${${pin}}" length)
      if(NOT length EQUAL 64 OR NOT "${${pin}}" MATCHES "^[0-9a-f]+$")
        message(FATAL_ERROR "${pin} is ${${pin}}, which is not a SHA-256 written as 64 lowercase hexadecimal digits")
      endif()
    endif()
  endforeach()
  if(given GREATER 0 AND missing)
    list(GET missing 0 first)
    message(FATAL_ERROR "${first} is empty while other model digests are given; a build pins all three model files "
      "or none")
  endif()
  foreach(pin IN LISTS VELTO_MODEL_PIN_NAMES)
    set(${pin} "${${pin}}" PARENT_SCOPE)
  endforeach()
endfunction()
