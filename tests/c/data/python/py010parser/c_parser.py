# The C parser the driver makes; the test notation needs none, so it only records that it was made.
class CParser(object):
    made = 0

    def __init__(self, *args, **kwargs):
        CParser.made += 1
