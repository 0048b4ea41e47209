# qv_embedded_bpf_program(OUTPUT_VARIABLE SOURCE SYMBOL): compiles an eBPF program for
# the kernel's virtual machine from the system's own headers and writes it as a C++
# source defining SYMBOL (the object's bytes) and SYMBOL_SIZE, whose path goes into
# OUTPUT_VARIABLE for the target that carries the program.
find_program(CLANG_PROGRAM clang REQUIRED)
set(QV_BPF_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../platform/QVDriver/Linux/bpf/Embed.cmake)

function(qv_embedded_bpf_program output_variable source symbol)
  get_filename_component(name ${source} NAME_WE)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.bpf.o)
  set(embedded ${CMAKE_CURRENT_BINARY_DIR}/${name}.bpf.cpp)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CLANG_PROGRAM} -O2 -g -target bpf -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -c ${source} -o ${object}
    DEPENDS ${source}
    COMMENT "Compiling the eBPF program ${name}")
  add_custom_command(
    OUTPUT ${embedded}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${object} -DOUTPUT=${embedded} -DSYMBOL=${symbol} -P ${QV_BPF_EMBED_SCRIPT}
    DEPENDS ${object} ${QV_BPF_EMBED_SCRIPT})
  set(${output_variable} ${embedded} PARENT_SCOPE)
endfunction()
