<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>BKInstallThread</name>
    <message>
        <source>获取更新信息错误，请联系客服！</source>
        <translation>Could not get the update information. Please contact customer support!</translation>
    </message>
    <message>
        <source>创建文件失败，请确认是否拥有管理员权限！</source>
        <translation>Could not create a file. Please make sure that you have administrator rights!</translation>
    </message>
    <message>
        <source>写文件失败</source>
        <translation>Could not write a file</translation>
    </message>
    <message>
        <source>安装包校验失败，请重新运行安装程序！</source>
        <translation>The installation package failed its check. Please run the installer again!</translation>
    </message>
    <message>
        <source>安装包签名无效，请联系客服！</source>
        <translation>The installation package signature is invalid. Please contact customer support!</translation>
    </message>
    <message>
        <source>安装文件失败，请关闭Hollyvane后重新运行安装程序！</source>
        <translation>Could not install the files. Please close Hollyvane and run the installer again!</translation>
    </message>
    <message>
        <source>安装包版本低于已安装的版本，请联系客服！</source>
        <translation>The installation package is older than the installed version. Please contact customer support!</translation>
    </message>
    <message>
        <source>安装包没有版本号，请联系客服！</source>
        <translation>The installation package has no version number. Please contact customer support!</translation>
    </message>
    <message>
        <source>下载文件失败，请确认网络正常！</source>
        <translation>Could not download the file. Please check your network connection!</translation>
    </message>
    <message>
        <source>更新信息过大</source>
        <translation>The update information is too large</translation>
    </message>
    <message>
        <source>Json解析失败</source>
        <translation>The JSON answer could not be read</translation>
    </message>
    <message>
        <source>缺少安装包地址</source>
        <translation>The package address is missing</translation>
    </message>
    <message>
        <source>创建安装目录失败</source>
        <translation>Could not create the install folder</translation>
    </message>
    <message>
        <source>安装包无法打开</source>
        <translation>The installation package cannot be opened</translation>
    </message>
    <message>
        <source>安装包签名无效</source>
        <translation>The installation package signature is invalid</translation>
    </message>
    <message>
        <source>安装目录无效</source>
        <translation>The install folder is invalid</translation>
    </message>
    <message>
        <source>写入磁盘失败</source>
        <translation>Could not write to the disk</translation>
    </message>
    <message>
        <source>安装包没有版本号，已安装版本%1</source>
        <translation>The installation package has no version number; version %1 is installed</translation>
    </message>
    <message>
        <source>安装包版本%1低于已安装版本%2</source>
        <translation>The installation package version %1 is older than the installed version %2</translation>
    </message>
</context>
<context>
    <name>BkUConfirmWnd</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>确定要退出吗</source>
        <translation>Do you want to exit?</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>DoduvEZUpDate</name>
    <message>
        <source>立即安装</source>
        <translation>Install now</translation>
    </message>
    <message>
        <source>立即打开</source>
        <translation>Open now</translation>
    </message>
    <message>
        <source>正在安装%1</source>
        <translation>Installing %1</translation>
    </message>
    <message>
        <source>正在更新%1</source>
        <translation>Updating %1</translation>
    </message>
    <message>
        <source>我已仔细阅读并同意</source>
        <translation>I have read and agree to the</translation>
    </message>
    <message>
        <source>《许可及服务协议》</source>
        <translation>Terms of Service</translation>
    </message>
    <message>
        <source> 和 </source>
        <translation> and </translation>
    </message>
    <message>
        <source>《隐私保护指引》</source>
        <translation>Privacy Policy</translation>
    </message>
    <message>
        <source>自定义安装</source>
        <translation>Custom</translation>
    </message>
    <message>
        <source>浏览</source>
        <translation>Browse</translation>
    </message>
    <message>
        <source>选择安装路径</source>
        <translation>Choose the install folder</translation>
    </message>
    <message>
        <source>请勾选同意《许可及服务协议》和《隐私保护协议》</source>
        <translation>Please accept the Terms of Service and Privacy Policy</translation>
    </message>
    <message>
        <source>确定要取消安装并退出吗?</source>
        <translation>Cancel the installation and exit?</translation>
    </message>
    <message>
        <source>安装完成</source>
        <translation>Installation complete</translation>
    </message>
    <message>
        <source>%1 已成功安装到您的电脑</source>
        <translation>%1 has been installed on your computer</translation>
    </message>
    <message>
        <source>已为您创建桌面与开始菜单快捷方式</source>
        <translation>Shortcuts were created on your desktop and in the Start menu</translation>
    </message>
    <message>
        <source>已为您创建桌面快捷方式</source>
        <translation>A shortcut was created on your desktop</translation>
    </message>
    <message>
        <source>已为您创建开始菜单快捷方式</source>
        <translation>A shortcut was created in the Start menu</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>关闭安装程序</source>
        <translation>Closes the installer</translation>
    </message>
    <message>
        <source>安装进度</source>
        <translation>Installation progress</translation>
    </message>
    <message>
        <source>安装路径</source>
        <translation>Install folder</translation>
    </message>
    <message>
        <source>安装程序将安装到此文件夹，点击“浏览”可更改</source>
        <translation>The client is installed into this folder; Browse chooses another one</translation>
    </message>
    <message>
        <source>在浏览器中打开</source>
        <translation>Opens in your web browser</translation>
    </message>
    <message>
        <source>隐藏安装路径</source>
        <translation>Hides the install folder</translation>
    </message>
    <message>
        <source>显示安装路径，可选择其他文件夹</source>
        <translation>Shows the install folder, where you can choose another one</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>请先关闭客户端再试一次！</source>
        <translation>Please close the client and try again!</translation>
    </message>
</context>
<context>
    <name>ReleaseChoice</name>
    <message>
        <source>安装包与发布清单不符</source>
        <translation>The package is not the one the release manifest names</translation>
    </message>
</context>
<context>
    <name>ProxyLoginDialog</name>
    <message>
        <source>代理服务器登录</source>
        <translation>Proxy sign-in</translation>
    </message>
    <message>
        <source>代理服务器 %1 需要用户名和密码</source>
        <translation>The proxy server %1 asks for a user name and password</translation>
    </message>
    <message>
        <source>用户名</source>
        <translation>User name</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
</context>
<context>
    <name>BKInstallThread</name>
    <message>
        <source>磁盘空间不足：需要 %1 MB，可用 %2 MB</source>
        <translation>Not enough disk space: %1 MB needed, %2 MB free</translation>
    </message>
    <message>
        <source>可用空间不足</source>
        <translation>Not enough free space</translation>
    </message>
</context>
</TS>
