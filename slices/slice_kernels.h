#pragma once
// Launch dispatchers of the slice representations (nbs, ctb) and of the piece-task queue, and the easy
// counter over a list of nbs boards that the bucket runner launches.

#include <cstdint>

#include "encodings/slices.h"
#include "encodings/variant_kinds.h"
#include "kernels/launch_shape.h"

namespace varnhold {

// nbs: the easy counters (legale, legalef, legalep, legaleb, legalek, legaler, and legaleg and legaletg
// with the lane group), the exact no-state counters (legalx, legalf), the work-shape kernel otherwise.
// side selects the instance of the side-templated kernels.
void launchNibbleSliceVariant(WorkMode mode, uint32_t lanes, int side, const NibbleSliceSoaDevice& boards,
                              const LaunchShape& shape, uint32_t* first, uint64_t* partials);

// ctb: the fill easy counter for legalef, the work-shape kernel otherwise.
void launchColorTypeSliceVariant(WorkMode mode, int side, const ColorTypeSliceSoaDevice& boards,
                                 const LaunchShape& shape, uint32_t* first, uint64_t* partials);

// The piece-task easy counter over taskCount tasks (every mode), on a grid sized from the task count; it
// launches even for an empty queue. first must be zero before the launch: tasks add into it.
void launchEasyPieceTasks(int side, const NibbleSliceSoaDevice& boards, const EasyPieceTaskDevice& tasks,
                          uint32_t taskCount, const LaunchShape& shape, uint32_t* first, uint64_t* partials);

// The fill easy counter over the nbs boards named by indices (count of them), on the caller's grid; first
// is written at the boards' own indices. Nothing is launched for an empty list.
void launchNibbleSliceEasyIndexed(int side, const NibbleSliceSoaDevice& boards, const uint32_t* indices, uint32_t count,
                                  const LaunchShape& shape, uint32_t* first, uint64_t* partials);

}  // namespace varnhold
