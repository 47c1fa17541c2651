# The engine's layers: one folder under src/ each, and the layers each one
# stands on. CMakeLists.txt links every layer's object library to those of
# the layers listed here, and check_layers.cmake holds every file's includes
# to the same table, so the two cannot drift apart.
#
#   base/       failures and checked arithmetic, the allocator, the thread
#               pool: what the Python frame and the test-only module stand on
#   core/       the shared pieces (kernels, CSR, ragged lists, top-N, linear
#               algebra, distances, random numbers, writer, progress)
#   patterns/   frequent itemsets, rules, sequences, high utility
#   recommend/  recommenders
#   reduce/     PCA, embeddings, the nearest-neighbour index
#   evaluate/   metrics, splits, cross-validation
#   binding/    the Python entry points (its frame, frame.cpp, is built on
#               base alone: the compiler refuses it any other header)
set(LODVEN_LAYERS base core patterns recommend reduce evaluate binding)
set(LODVEN_LAYER_base "")
set(LODVEN_LAYER_core base)
set(LODVEN_LAYER_patterns core)
set(LODVEN_LAYER_recommend core)
set(LODVEN_LAYER_reduce core)
set(LODVEN_LAYER_evaluate recommend core)
set(LODVEN_LAYER_binding patterns recommend reduce evaluate)

# lodven_layer_closure(OUT LAYER): LAYER and every layer below it.
function(lodven_layer_closure out layer)
  set(seen ${layer})
  set(todo ${LODVEN_LAYER_${layer}})
  while(todo)
    list(POP_FRONT todo next)
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND todo ${LODVEN_LAYER_${next}})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
