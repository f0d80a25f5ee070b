module kiv/testbed/tdssim

go 1.19
