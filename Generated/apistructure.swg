// Classes Structure, Element and Mask: the grammar model as scripts read and change it.
