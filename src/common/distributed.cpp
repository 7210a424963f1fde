#include "common/distributed.h"

namespace lumoraxt {

namespace {

// torch.distributed, looked up at every call so that its functions can be
// replaced (as tests do to count the calls).
py::module_ torch_distributed() {
  return py::module_::import("torch.distributed");
}

}  // namespace

int64_t world_size() {
  py::module_ dist = torch_distributed();
  if (!truthy(dist.attr("is_available")()) || !truthy(dist.attr("is_initialized")())) {
    return 1;
  }
  return dist.attr("get_world_size")().cast<int64_t>();
}

at::Device collective_device() {
  py::module_ dist = torch_distributed();
  if (equal(dist.attr("get_backend")(), py::str("nccl"))) {
    const int index = py::module_::import("torch.cuda").attr("current_device")().cast<int>();
    return at::Device(at::kCUDA, static_cast<c10::DeviceIndex>(index));
  }
  return at::kCPU;
}

void all_reduce_sum(const at::Tensor& tensor) {
  torch_distributed().attr("all_reduce")(tensor);
}

void all_reduce_max(const at::Tensor& tensor) {
  py::module_ dist = torch_distributed();
  dist.attr("all_reduce")(tensor, py::arg("op") = dist.attr("ReduceOp").attr("MAX"));
}

void average_across_ranks(const at::Tensor& tensor) {
  all_reduce_sum(tensor);
  at::NoGradGuard no_grad;
  tensor.div_(world_size());
}

}  // namespace lumoraxt
