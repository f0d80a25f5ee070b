module kiv/testbed/lmqsim

go 1.19
