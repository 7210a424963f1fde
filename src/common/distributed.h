// Training across processes. With torch.distributed initialised in more than
// one process, every rank trains the same candidates and takes the same
// decisions: what each rank learns from its own batches is combined with the
// other ranks' through collective calls. In one process nothing here calls
// anything but the test of the world size.
//
// torch.distributed is reached through Python: the process group is the
// user's, made by torch.distributed.init_process_group in Python, and this
// torch's C++ library gives no access to the default group it keeps.
#pragma once

#include "common/host.h"

namespace lumoraxt {

// The number of processes in torch.distributed's default group; 1 when
// torch.distributed is not available or not initialised.
int64_t world_size();

// Sums `tensor` in place over every rank of the default group.
void all_reduce_sum(const at::Tensor& tensor);

// Replaces `tensor`, in place, by its element-wise maximum over every rank.
void all_reduce_max(const at::Tensor& tensor);

// Where the default group's collective calls take tensors that have no device
// of their own: the current GPU for the NCCL backend, else the CPU.
at::Device collective_device();

// Replaces `tensor`, in place, by its mean over every rank.
void average_across_ranks(const at::Tensor& tensor);

// While a values object carries this attribute (an int), the step-time
// training adds to it one for every batch it folds into the candidate's
// statistics: a step across ranks sets it to 0 first, to weigh each rank's
// statistics by the batches behind them.
inline constexpr const char* kBatchesFolded = "_xt_batches_folded";

}  // namespace lumoraxt
