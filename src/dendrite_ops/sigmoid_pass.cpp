// The default activation of the candidates, torch.sigmoid, taken in one
// walk over a large output: the activated output, the detached copy the
// host is given and the test for NaN and infinity, block by block while each
// block is in the processor's cache, where three separate passes would read
// the output from memory three times. Every number is torch's own: its
// sigmoid kernel on each block, and its sigmoid backward in the backward
// pass. The step-time passes can take that backward pass themselves.
#include <torch/csrc/autograd/custom_function.h>

#include "dendrite_ops/dendrite_ops.h"

namespace lumoraxt::dendrite_ops {

namespace {

// Elements per block: the block of the pre-activation and of the activated
// output (each 512 KiB in single precision) stay in a core's cache together.
constexpr int64_t kBlock = 1 << 17;
// Smaller outputs take torch's own sigmoid: there each call counts, not
// each element.
constexpr int64_t kSmallest = 1 << 16;

// torch.sigmoid with its copy and its test made on the way; its backward
// pass is torch's sigmoid backward on the saved output.
struct SigmoidWithCopy : public torch::autograd::Function<SigmoidWithCopy> {
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& pre_activation,
                            at::Tensor* copy, bool* finite) {
    const at::Tensor flat_in = pre_activation.view(-1);
    at::Tensor activated = at::empty_like(pre_activation);
    *copy = at::empty_like(pre_activation);
    const at::Tensor flat_out = activated.view(-1);
    const at::Tensor flat_copy = copy->view(-1);
    for (int64_t start = 0; start < flat_in.numel(); start += kBlock) {
      const int64_t length = std::min(kBlock, flat_in.numel() - start);
      const at::Tensor in = flat_in.narrow(0, start, length);
      at::Tensor out = flat_out.narrow(0, start, length);
      at::sigmoid_out(out, in);
      flat_copy.narrow(0, start, length).copy_(out);
      if (finite != nullptr) {
        *finite &= all_finite(in);
      }
    }
    ctx->save_for_backward({activated});
    return activated;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list gradients) {
    const at::Tensor activated = ctx->get_saved_variables()[0];
    return {at::sigmoid_backward(gradients[0], activated), at::Tensor(), at::Tensor()};
  }
};

using SigmoidNode = torch::autograd::CppNode<SigmoidWithCopy>;

}  // namespace

std::optional<ActivatedOutput> sigmoid_with_copy(py::handle activation,
                                                 const at::Tensor& pre_activation, bool testing) {
  const at::ScalarType type = pre_activation.scalar_type();
  if (!activation.is(py::module_::import("torch").attr("sigmoid")) || !pre_activation.is_cpu() ||
      (type != at::kFloat && type != at::kDouble) || !pre_activation.is_contiguous() ||
      pre_activation.numel() < kSmallest || !pre_activation.requires_grad() ||
      !at::GradMode::is_enabled()) {
    return std::nullopt;
  }
  ActivatedOutput result;
  result.activated = SigmoidWithCopy::apply(pre_activation, &result.copy, testing ? &result.finite : nullptr);
  return result;
}

std::optional<torch::autograd::Edge> sigmoid_input(const at::Tensor& output) {
  const std::shared_ptr<torch::autograd::Node>& node = output.grad_fn();
  if (!node || !(node->name() == "SigmoidBackward0" || dynamic_cast<SigmoidNode*>(node.get())) ||
      output.output_nr() != 0 || !node->pre_hooks().empty() || !node->post_hooks().empty() ||
      node->num_outputs() == 0 || !node->next_edge(0).is_valid()) {
    return std::nullopt;
  }
  return node->next_edge(0);
}

}  // namespace lumoraxt::dendrite_ops
