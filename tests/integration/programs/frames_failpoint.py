"""Ordinary work whose output must not change when assigning function identities fails."""


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


class Box:
    def __init__(self, value):
        self.value = value

    def doubled(self):
        return self.value * 2


print("fib", fib(18))
print("boxes", sum(Box(i).doubled() for i in range(100)))
print("done")
