"""The pool's task, in a module of its own: pickled by reference to it, it resolves under every
runner (cProfile runs the program in a namespace that is not the real `__main__` module)."""


def task(n):
    data = [str(i) * 3 for i in range(n)]
    return sum(len(s) for s in data)
