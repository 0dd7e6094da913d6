"""The generator's state words as the interpreter's own MT19937 makes them:
after a seed, after a regeneration, the word that tempers to a value, and
the entries a spin keeps from them, to hold the native kernels against."""

import random

import oracle

N = 624


def untempered(y):
    """The word that tempers to y."""
    y ^= y >> 18
    y ^= (y << 15) & 0xEFC60000
    x = y
    for _ in range(5):
        x = y ^ ((x << 7) & 0x9D2C5680)
    y = x & 0xFFFFFFFF
    x = y
    for _ in range(3):
        x = y ^ (x >> 11)
    return x & 0xFFFFFFFF


def state_words(seed):
    random.seed(seed)
    return list(random.getstate()[1][:N])


def interpreter_twist(words):
    """The words after one regeneration, by the interpreter's own generator."""
    gen = random.Random()
    gen.setstate((3, tuple(words) + (N,), None))
    gen.getrandbits(32)
    return list(gen.getstate()[1][:N])


def score(number):
    """0 a miss, 1 a single hit, 2 a double hit, by the model's own lists."""
    return (number in oracle.WINNING_NUMBERS) + (number in (5, 17, 20))


def interpreter_listing(words, start):
    """The entries a spin keeps from word `start` on, from the interpreter's
    own tempered words: the spin's score, the index after its word, the top bit."""
    gen = random.Random()
    gen.setstate((3, tuple(words) + (start,), None))
    kept = []
    for i in range(start, N):
        top = gen.getrandbits(32) >> 26
        if top < 37:
            kept.append(score(top) | (i + 1) << 8 | 1 << 31)
    return kept
