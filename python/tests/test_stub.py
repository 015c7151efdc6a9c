"""The type stub beside the built module: it parses, it declares exactly the module's public names,
its signatures agree with the signature lines of the docstrings, and its result type has the
keys and value types of a real result dictionary."""

import ast
import inspect
import pathlib

import numpy as np
import pytest

import ostrel
import ostrel_probe as probe

STUB = pathlib.Path(ostrel.__file__).with_name("ostrel.pyi")


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def decorator_names(node):
    return {ast.unparse(d).rsplit(".", 1)[-1] for d in node.decorator_list}


def stub_only(node):
    """A class that exists only for type checkers (not importable from the module)."""
    return isinstance(node, ast.ClassDef) and "type_check_only" in decorator_names(node)


def declared_names(body):
    names = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update((target.id, node) for target in node.targets)
    return names


def public(name):
    return not name.startswith("_")


def stub_class(stub, name):
    return next(node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == name)


def test_module_names(stub):
    declared = declared_names(stub.body)
    runtime = {name for name in dir(ostrel) if public(name)}
    assert {name for name, node in declared.items() if public(name) and not stub_only(node)} == runtime
    assert "__version__" in declared and isinstance(ostrel.__version__, str)


def test_handle_names(stub):
    declared = declared_names(stub_class(stub, "Handle").body)
    assert {name for name in declared if public(name)} == {name for name in dir(ostrel.Handle) if public(name)}


def rendered_signature(function, bound):
    """The stub's parameters in the form of a text signature: "($self, a, b=None)"."""
    a = function.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    parts = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        name = arg.arg
        if i == 0 and bound:
            name = "$" + name
        parts.append(name if default is None else f"{name}={ast.unparse(default)}")
    if a.vararg:
        parts.append("*" + a.vararg.arg)
    elif a.kwonlyargs:
        parts.append("*")
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        parts.append(arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}")
    if a.kwarg:
        parts.append("**" + a.kwarg.arg)
    return "(" + ", ".join(parts) + ")"


def test_signatures_agree_with_the_docstrings(stub):
    methods = [node for node in stub_class(stub, "Handle").body if isinstance(node, ast.FunctionDef)]
    assert methods
    for function in methods:
        if function.name == "__init__":
            # The class's own signature line leaves out self.
            expected = ostrel.Handle.__text_signature__
            assert rendered_signature(function, bound=True).replace("($self, ", "(") == expected
            continue
        static = "staticmethod" in decorator_names(function)
        runtime = inspect.getattr_static(ostrel.Handle, function.name)
        assert static == isinstance(runtime, staticmethod), function.name
        expected = getattr(ostrel.Handle, function.name).__text_signature__
        assert rendered_signature(function, bound=not static) == expected, function.name


# A value's runtime check for each annotation the result type uses.
RESULT_TYPES = {
    "int": lambda v: type(v) is int,
    "float": lambda v: type(v) is float,
    "str": lambda v: type(v) is str,
    "list[float]": lambda v: type(v) is list and all(type(x) is float for x in v),
    "npt.NDArray[np.float64]": lambda v: isinstance(v, np.ndarray) and v.dtype == np.float64,
}


def test_result_type_matches_a_result_dictionary(stub):
    odometry = stub_class(stub, "Odometry")
    annotations = {node.target.id: ast.unparse(node.annotation)
                   for node in odometry.body if isinstance(node, ast.AnnAssign)}
    result = dict(stamp_sec=5, stamp_nanosec=250000000, frame_id="os_lidar", scan_id=42,
                  rotation=[0.0, 0.0, 0.0, 1.0], position=[1.0, 2.0, 3.0], pose_covariance=[0.0] * 36,
                  linear_velocity=[0.0] * 3, angular_velocity=[0.0] * 3, twist_covariance=[0.0] * 36,
                  points=[[1.0, 2.0, 3.0, 4.0, 5.0]])
    d = probe.odometry_dict(result)
    assert list(annotations) == list(d)
    for key, annotation in annotations.items():
        assert RESULT_TYPES[annotation](d[key]), (key, annotation)
