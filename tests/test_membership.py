"""Reports of which parameters a model and an optimizer share."""
import torch

from lumora import globals_lumora as GLM
from lumoraxt import train_monitor as TM


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.layer1 = torch.nn.Sequential(torch.nn.Linear(2, 3))
        self.head = torch.nn.Linear(3, 1)
        self.tied = self.head  # one module, hence its parameters, under two names


def test_a_parameter_is_named_by_its_identity():
    net = Net()
    assert TM.find_param_name_by_id(net, id(net.layer1[0].weight)) == ".layer1.0.weight"
    assert TM.find_param_name_by_id(param_id=id(net.tied.bias), model=net) == ".head.bias"
    assert TM.find_param_name_by_id(net, id(Net().head.bias)) is None
    assert TM.find_param_name_by_id(torch.nn.ReLU(), id(net.head.bias)) is None


def test_the_report_shows_what_the_filtered_optimizer_holds(capsys):
    net = Net()
    for parameter in net.parameters():
        parameter.parameter_type = "neuron"
    net.head.weight.parameter_type = "candidate"
    stranger = torch.nn.Parameter(torch.zeros(1))
    stranger.parameter_type = "candidate"
    optimizer = torch.optim.SGD(list(net.parameters()) + [stranger], lr=0.1)
    GLM.lmr_tracker.member_vars["mode"] = "p"
    TM.filter_params(optimizer)
    optimizer.param_groups.append({"lr": 0.1})  # a group without parameters adds nothing

    assert TM.report_optimizer_model_membership(optimizer, model=net) is None

    assert capsys.readouterr().out == (
        "layer1.0.weight: NOT IN\nlayer1.0.bias: NOT IN\nhead.weight: IN\nhead.bias: NOT IN\n")
    TM.report_optimizer_model_membership(optimizer, torch.nn.ReLU())
    assert capsys.readouterr().out == ""
