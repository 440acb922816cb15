# embed_file(<input> <output.cpp> <qualified::name>): compiles a file's bytes into the program as
# `extern const std::string_view <name>`. Rebuilt whenever the input changes.
set(_embed_script "${CMAKE_CURRENT_LIST_DIR}/embed_file_run.cmake")
function(embed_file input output symbol)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol} -P ${_embed_script}
    DEPENDS ${input} ${_embed_script}
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
