"""The frame's declarative layer through the test-only companion module:
defaults taken from the text signature, each declared lock behaviour, serial
mode, and classes (text signatures, binding texts, getters, instance
borrows)."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _lodven_selftest as st

from test_frame import assert_lock


def test_defaults_come_from_the_text_signature():
    assert st.defaults_echo.__text_signature__ == "(a, b=10, c=-3, d=0.001, e=True, f=False, g=None)"
    assert st.defaults_echo.__doc__ == "Echo."
    assert st.defaults_echo(1) == (1, 10, -3, 0.001, True, False, None)
    assert st.defaults_echo(1, g=7, b=2) == (1, 2, -3, 0.001, True, False, 7)
    assert st.defaults_echo(1, g=None) == st.defaults_echo(1)
    # A default that is not None is not an "absent" marker: None goes to the converter.
    with pytest.raises(TypeError, match=r"^argument 'b': 'NoneType' object cannot be interpreted"):
        st.defaults_echo(1, b=None)
    with pytest.raises(TypeError, match=r"^argument 'e': 'None' is not an instance of 'bool'$"):
        st.defaults_echo(1, e=None)


@pytest.mark.parametrize("fn,released", [(st.sleep_released, True), (st.sleep_held, False)])
def test_declared_lock_behaviour(fn, released):
    seconds = assert_lock(lambda: fn(60), released)
    assert seconds >= 0.05


def test_serial_declarations_keep_loops_on_the_calling_thread():
    code = textwrap.dedent("""
        import _lodven_selftest as st
        print(st.loop_threads_pool(64), st.loop_threads_serial(64),
              st.loop_threads_released_serial(64), st.loop_threads_pool(64))
    """)
    env = dict(os.environ, LODVEN_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    pool, serial, released_serial, pool_again = map(int, out.stdout.split())
    assert pool > 1 and pool_again > 1
    assert serial == 1 and released_serial == 1


# --------------------------------------------------------------------------
# Classes
# --------------------------------------------------------------------------

def test_class_object_and_text_signatures():
    C = st.Counter
    assert isinstance(C, type) and C.__name__ == "Counter" and C.__module__ == "builtins"
    assert C.__text_signature__ == "(start, step=1)"
    assert C.add.__text_signature__ == "($self, n)"
    assert C.peek.__text_signature__ == "($self, n=0)"
    assert C.reset.__text_signature__ == "($self)"
    assert C.add.__doc__ is None
    assert st.__all__[-1] == "Counter"


def test_constructor_methods_and_getters():
    c = st.Counter(5, step=2)
    assert (c.value, c.step) == (5, 2)
    assert c.add(3) is None and c.value == 11
    assert c.peek() == 11 and c.peek(n=1) == 12
    c.reset()
    assert c.value == 0 and st.Counter(start=4).step == 1
    with pytest.raises(AttributeError):
        c.value = 3
    assert c.value == 0


BINDING_CASES = [
    (lambda: st.Counter(), "Counter.__new__() missing 1 required positional argument: 'start'"),
    (lambda: st.Counter(1, 2, 3), "Counter.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: st.Counter(1, stop=2), "Counter.__new__() got an unexpected keyword argument 'stop'"),
    (lambda: st.Counter(1, start=2), "Counter.__new__() got multiple values for argument 'start'"),
    (lambda: st.Counter(1.5), "argument 'start': 'float' object cannot be interpreted as an integer"),
    (lambda: st.Counter(1).add(), "Counter.add() missing 1 required positional argument: 'n'"),
    (lambda: st.Counter(1).add(1, 2), "Counter.add() takes 1 positional arguments but 2 were given"),
    (lambda: st.Counter(1).reset(1), "Counter.reset() takes 0 positional arguments but 1 was given"),
    # The interpreter checks the receiver of an unbound call itself.
    (lambda: st.Counter.add(object(), 1),
     "descriptor 'add' for 'builtins.Counter' objects doesn't apply to a 'object' object"),
    (lambda: st.Counter.value.__get__(object()),
     "descriptor 'value' for 'builtins.Counter' objects doesn't apply to a 'object' object"),
]


@pytest.mark.parametrize("call,text", BINDING_CASES)
def test_class_binding_texts(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


class Reenter:
    """An integer whose conversion uses the instance being called."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


def test_instance_borrows():
    c = st.Counter(0)
    # Exclusive method while its argument reads the instance: shared inside exclusive.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.add(Reenter(lambda: c.value))
    # Shared method while its argument changes the instance: exclusive inside shared.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.peek(Reenter(lambda: c.add(1)))
    # Exclusive inside exclusive.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.add(Reenter(lambda: c.reset()))
    # Shared borrows coexist.
    assert c.peek(Reenter(lambda: c.peek())) == 1
    # Every failed call left the instance unchanged and free.
    assert c.value == 0
    c.add(2)
    assert c.value == 2
    # Another instance is independent.
    d = st.Counter(10)
    c.add(Reenter(lambda: d.add(1)))
    assert (c.value, d.value) == (3, 11)


def test_instances_are_freed():
    import gc
    import weakref
    c = st.Counter(1)
    with pytest.raises(TypeError):
        weakref.ref(c)  # no weak references: plain instances

    def churn():
        for _ in range(1000):
            st.Counter(3).add(1)

    churn()  # warm-up: the interpreter's caches
    gc.collect()
    before = sys.getrefcount(st.Counter)
    churn()
    gc.collect()
    after = sys.getrefcount(st.Counter)
    assert after == before
